// The window closed while work that would never end is running (a crawl, a listing and a download
// on a server that takes reads and never answers them): the program is gone within 2 s, with 0.
// usage: node exit.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'
import { inPage, waitFor } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-exit-out', { peers: true })
const { check, peers } = suite
const SILENT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tools', 'silent_sftp_sshd.py')

// The silent server: its port and the file that names each read it took.
async function startSilentServer() {
  const proc = spawn('python3', [SILENT, peers.PEERS_DIR], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]()
  const port = Number((await lines.next()).value)
  const takenLog = (await lines.next()).value
  return { proc, port, takenLog }
}

suite.run(async ({ home, open, atExit }) => {
  const silent = await startSilentServer()
  atExit(() => silent.proc.stdin.end())
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', peers.SSH_HOST_KEY_PUB], { encoding: 'utf8' }).split(' ')[1]
  const dataDir = path.join(home.dir, 'data', 'com.quillora.desktop')
  fs.mkdirSync(dataDir, { recursive: true })
  fs.writeFileSync(path.join(dataDir, 'known_hosts.json'), JSON.stringify({
    hosts: { [`${peers.SSH_HOST}:${silent.port}`]: [{ algorithm: 'ssh-ed25519', fingerprint }] },
  }))
  const s = await open()
  const config = { host: peers.SSH_HOST, port: silent.port, username: peers.SSH_USER, auth: { type: 'Password', value: peers.SSH_PASS } }
  const started = await inPage(s, async (b, config, target) => {
    const id = await b.invoke('ssh_connect', { config })
    b.invoke('sftp_crawl_remote_paths', { sessionId: id, paths: ['/endless-crawl'], targetLocalDir: target, crawlId: 'c1' }).catch(() => {})
    b.invoke('sftp_list_remote', { sessionId: id, path: '/endless-list' }).catch(() => {})
    b.invoke('sftp_download', { sessionId: id, transferId: 't1', remotePath: '/big.bin', localPath: target + '/big.bin' }).catch(() => {})
    return id
  }, config, home.dir)
  check('a session to the silent server', started.ok, JSON.stringify(started))
  const running = ['READDIR /endless-crawl', 'READDIR /endless-list', 'READ /big.bin']
  await waitFor('every read to reach the server', () => {
    const taken = fs.readFileSync(silent.takenLog, 'utf8').split('\n')
    return running.every((line) => taken.includes(line))
  }, 60000)

  const closed = Date.now()
  // The answer may not get out before the window goes.
  await inPage(s, (b) => b.appWindow.close()).catch(() => {})
  const status = await s.exitStatus(30000).catch(() => null)
  const took = Date.now() - closed
  check('closing the window during endless work ends the program with 0', status === 0, String(status))
  check('the program is gone within 2 s of the close', took <= 2000, `${took} ms`)
  await s.quit().catch(() => {})
}, { windowManager: false })
