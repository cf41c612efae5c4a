// End-to-end checks of the file-browser store's folder transfers in the real window against the
// test sshd: a tree of folders (empty ones, blanks, quotes, UTF-8 names) goes up through the local
// crawl, comes back through the remote crawl and is copied inside the server, each equal under
// `diff -r`; the real crawl events, answers and folder-tree commands drive the store.
// usage: node transfers.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { By, Driver, inPage, makeHome, startWindowManager, until } from './lib/session.mjs'

const { values } = parseArgs({ options: { app: { type: 'string' }, out: { type: 'string' } } })
const APP = path.resolve(values.app)
const OUT = path.resolve(values.out ?? 'e2e-transfers-out')
fs.rmSync(OUT, { recursive: true, force: true })
fs.mkdirSync(OUT, { recursive: true })

const peers = Object.fromEntries(
  fs.readFileSync(process.env.QUILLORA_PEERS_ENV ?? '', 'utf8').split('\n')
    .filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
)

let passed = 0
let failed = 0
function check(name, ok, detail = '') {
  ok ? passed++ : failed++
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail && !ok ? ': ' + detail : ''}`)
  return ok
}

const FOLDERS = ['empty', 'with blank', `quote's "double"`, 'ünïcødé ✓', 'a/b/c', 'a/b2', ' leading blank']

// The test user's own folder in its home, made by us (root) and handed to it.
function remoteBase() {
  const base = path.join(peers.SSH_HOME, `e2e-transfers-${process.pid}`)
  fs.rmSync(base, { recursive: true, force: true })
  fs.mkdirSync(base)
  const { uid, gid } = fs.statSync(peers.SSH_HOME)
  fs.chownSync(base, uid, gid)
  return base
}

function diff(a, b) {
  const r = spawnSync('diff', ['-r', a, b], { encoding: 'utf8' })
  return r.status === 0 ? '' : r.stdout + r.stderr || `diff exited ${r.status}`
}

async function connect(driver) {
  const config = { host: peers.SSH_HOST, port: Number(peers.SSH_PORT), username: peers.SSH_USER, auth: { type: 'Password', value: peers.SSH_PASS } }
  const outcome = await inPage(driver, async (b, config) => {
    const unlisten = await b.listen('ssh:host_key_prompt', (e) => b.invoke('ssh_host_key_respond', { requestId: e.payload.request_id, accept: true }))
    try {
      return await window.__quilloraE2E.ssh.connect(config)
    } finally {
      unlisten()
    }
  }, config)
  check('connecting through the session store gives a session id', outcome.ok && typeof outcome.value === 'string', JSON.stringify(outcome))
  return outcome.ok ? outcome.value : null
}

// Runs one folder batch of the store in the page; answers what the queue and the report show.
function batch(driver, op, args) {
  return inPage(driver, async (_b, op, args) => {
    const s = window.__quilloraE2E.sftp
    const report = await s[op](...args)
    return {
      cancelled: report.cancelled,
      outcomes: [...report.rows.values()].map((r) => r.outcome),
      failed: s.failedTransfers.map((r) => [r.file_name, r.error]),
      active: s.activeTransfers.length,
    }
  }, op, args)
}

function batchChecks(name, outcome) {
  const v = outcome.value || {}
  check(`${name}: the batch ends without a cancel or a failed row`, outcome.ok && v.cancelled === false && v.failed?.length === 0 && v.active === 0,
    JSON.stringify(outcome))
}

async function main() {
  const home = makeHome(OUT)
  const wm = await startWindowManager(OUT)
  const driver = await Driver.start(OUT, home.env)
  try {
    const s = await driver.session(APP)
    await s.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
    check('the file-browser store is reachable while the driver controls the window',
      await s.executeScript('return !!(window.__quilloraE2E && window.__quilloraE2E.sftp)'))
    const id = await connect(s)
    if (id) {
      const local = path.join(OUT, 'local', 'tree')
      for (const f of FOLDERS) fs.mkdirSync(path.join(local, f), { recursive: true })
      const remote = remoteBase()
      const dir = (name, p) => ({ name, path: p, is_dir: true, is_symlink: false, size: 0, modified: 0 })

      batchChecks('upload', await batch(s, 'startBatchUpload', [id, [dir('tree', local)], remote]))
      let d = diff(local, path.join(remote, 'tree'))
      check('a tree of empty folders goes up equal', d === '', d)

      const back = path.join(OUT, 'back')
      fs.mkdirSync(back)
      batchChecks('download', await batch(s, 'startBatchDownload', [id, [dir('tree', `${remote}/tree`)], back]))
      d = diff(local, path.join(back, 'tree'))
      check('it comes back down equal', d === '', d)

      batchChecks('copy inside the server', await batch(s, 'startBatchRemoteToRemoteTransfer', [id, id, [dir('tree', `${remote}/tree`)], `${remote}/copy`]))
      d = diff(local, path.join(remote, 'copy', 'tree'))
      check('a copy inside the server is equal', d === '', d)

      const state = await s.executeScript('const s = window.__quilloraE2E.sftp; return [s.activeFolderUpload, s.activeFolderDownload, s.isCancellingAll]')
      check('the folder cards end complete or cleared, no cancel-all pending', state[2] === false &&
        [state[0], state[1]].every((r) => r === null || (r.isComplete && !r.isScanning)), JSON.stringify(state))
      fs.rmSync(remote, { recursive: true, force: true })
    }
    await s.quit()
    check('the program ends with 0', (await s.exitStatus()) === 0)
  } catch (e) {
    check('no unexpected error', false, String((e && e.stack) || e))
  } finally {
    await driver.stop()
    if (wm) wm.kill('SIGTERM')
  }
  console.log(`${passed} passed, ${failed} failed`)
  process.exit(failed ? 1 : 0)
}
main()
