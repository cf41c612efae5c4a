// 10,000 files of 4 KiB in 100 folders uploaded through the file-browser store (its crawl, pump
// and queue, 3 files in parallel) in the real window, against `lftp mirror -R --parallel=3` over
// sftp:// to the same server. Alternating rounds, medians; each round's tree is checked on the
// server (every file there with its size) and removed. The last line is the verdict.
// usage: node queue.bench.mjs --app PATH_TO_quillora_e2e --out OUTDIR --rounds N   (inside
// xvfb-run, with QUILLORA_PEERS_ENV naming the peers' env file)
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { By, Driver, inPage, makeHome, until } from '../../tests/e2e/lib/session.mjs'

const { values } = parseArgs({ options: { app: { type: 'string' }, out: { type: 'string' }, rounds: { type: 'string' } } })
const APP = path.resolve(values.app)
const OUT = path.resolve(values.out ?? 'bench-queue-out')
const ROUNDS = Number(values.rounds ?? 3)
const FILES = 10_000
const SIZE = 4096
const FOLDERS = 100
fs.rmSync(OUT, { recursive: true, force: true })
fs.mkdirSync(OUT, { recursive: true })

const peers = Object.fromEntries(
  fs.readFileSync(process.env.QUILLORA_PEERS_ENV ?? '', 'utf8').split('\n')
    .filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
)

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

function makeTree(root) {
  for (let d = 0; d < FOLDERS; d++) fs.mkdirSync(path.join(root, `d${d}`), { recursive: true })
  for (let i = 0; i < FILES; i++) {
    const bytes = Buffer.alloc(SIZE, i % 251)
    bytes.writeUInt32LE(i, 0)
    fs.writeFileSync(path.join(root, `d${i % FOLDERS}`, `f${i}.bin`), bytes)
  }
}

// A fresh folder of the test user for one round.
function target(name) {
  const dir = path.join(peers.SSH_HOME, name)
  fs.rmSync(dir, { recursive: true, force: true })
  fs.mkdirSync(dir)
  const { uid, gid } = fs.statSync(peers.SSH_HOME)
  fs.chownSync(dir, uid, gid)
  return dir
}

// The side really did the work: every file arrived with its size.
function verify(dir, who) {
  const files = fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile())
  const whole = files.filter((e) => fs.statSync(path.join(e.parentPath ?? e.path, e.name)).size === SIZE).length
  if (files.length !== FILES || whole !== FILES) throw new Error(`${who}: ${files.length} files, ${whole} whole, expected ${FILES}`)
  fs.rmSync(dir, { recursive: true, force: true })
}

// Connects as a user would: the unknown server key is trusted in the window's own dialog, which
// then closes (a dialog left open would keep the window repainting through the whole run).
async function connect(s) {
  const config = { host: peers.SSH_HOST, port: Number(peers.SSH_PORT), username: peers.SSH_USER, auth: { type: 'Password', value: peers.SSH_PASS } }
  await s.executeScript('window.__benchConnect = window.__quilloraE2E.ssh.connect(arguments[0]).then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: String(e) }))', config)
  await s.wait(until.elementLocated(By.css('[data-testid="host-key-accept"]')), 15000)
  await s.findElement(By.css('[data-testid="host-key-accept"]')).click()
  const r = await s.executeAsyncScript('window.__benchConnect.then(arguments[arguments.length - 1])')
  if (!r.ok) throw new Error(`connect: ${r.error}`)
  await s.wait(async () => (await s.findElements(By.css('[data-testid="host-key-dialog"]'))).length === 0, 5000)
  return r.value
}

async function ours(s, session, src, round) {
  const dest = target(`bench-queue-ours-${round}`)
  const r = await inPage(s, async (_b, session, src, dest) => {
    const store = window.__quilloraE2E.sftp
    store.queue.clearAllTransfers()
    store.queue.maxSimultaneousTransfers = 3
    const start = performance.now()
    const report = await store.pipeline.startBatchUpload(session, [{ name: 'tree', path: src, is_dir: true, is_symlink: false, size: 0, modified: 0 }], dest)
    const seconds = (performance.now() - start) / 1000
    return { seconds, cancelled: report.cancelled, failed: store.queue.failedTransfers.length }
  }, session, src, dest)
  if (!r.ok || r.value.cancelled || r.value.failed) throw new Error(`ours: ${JSON.stringify(r)}`)
  verify(path.join(dest, 'tree'), 'ours')
  fs.rmSync(dest, { recursive: true, force: true })
  return r.value.seconds
}

function reference(src, round) {
  const dest = target(`bench-queue-lftp-${round}`)
  const ssh = 'ssh -a -x -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR'
  const script = [
    `set sftp:connect-program "${ssh}"`, 'set net:max-retries 1', 'set cmd:fail-exit yes',
    `mirror -R --parallel=3 --no-perms "${src}" "${dest}/tree"`, 'quit',
  ].join('; ')
  const start = process.hrtime.bigint()
  const r = spawnSync('lftp', ['-u', `${peers.SSH_USER},${peers.SSH_PASS}`, '-p', peers.SSH_PORT, '-e', script, `sftp://${peers.SSH_HOST}`],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
  const seconds = Number(process.hrtime.bigint() - start) / 1e9
  if (r.status !== 0) throw new Error(`lftp exited ${r.status}: ${r.stderr}`)
  verify(path.join(dest, 'tree'), 'lftp')
  fs.rmSync(dest, { recursive: true, force: true })
  return seconds
}

async function main() {
  const src = path.join(OUT, 'tree')
  makeTree(src)
  const home = makeHome(OUT)
  const driver = await Driver.start(OUT, home.env)
  const s = await driver.session(APP)
  try {
    await s.manage().setTimeouts({ script: 600000 })
    await s.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
    const session = await connect(s)
    const mine = [], theirs = []
    for (let i = 0; i < ROUNDS; i++) {
      mine.push(await ours(s, session, src, i))
      theirs.push(reference(src, i))
      console.log(`round ${i + 1}: ours ${mine[i].toFixed(2)} s, lftp ${theirs[i].toFixed(2)} s`)
    }
    const o = median(mine), r = median(theirs)
    console.log(`queue: ours ${o.toFixed(2)} seconds, reference ${r.toFixed(2)} seconds, ratio ${(o / r).toFixed(3)}`)
  } finally {
    await s.quit().catch(() => {})
    await driver.stop()
    fs.rmSync(src, { recursive: true, force: true })
  }
}
main().catch((e) => {
  console.error(e)
  process.exit(1)
})
