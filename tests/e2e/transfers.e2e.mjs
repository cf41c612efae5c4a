// End-to-end checks of the file-browser store's transfers in the real window against the test
// sshd and pyftpdlib (plain and TLS with any certificate allowed): single files down, up and from
// server to server, byte-equal; a cancel of one and a cancel-all leave one row each; a tree of
// 1,500 files and 200 folders goes up and comes back equal; a cancel-all after the crawl's first
// batch stops the files and makes no folder tree; a pause in a tree starts nothing more until
// processing resumes; a cut of three files, one answered "Skip"; a folder upload's conflict
// question with both files' dates.
// usage: node transfers.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { By, connectThroughStore, inPage, sleep, until, waitFor, x11 } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-transfers-out', { peers: true })
const { out: OUT, check, skip, peers } = suite

const FOLDERS = ['empty', 'with blank', `quote's "double"`, 'ünïcødé ✓', 'a/b/c', 'a/b2', ' leading blank']

// A folder of our own in a server's files, made by us (root) and handed to the owner of `home`.
function serverFolder(home, name) {
  const base = path.join(home, `${name}-${process.pid}`)
  fs.rmSync(base, { recursive: true, force: true })
  fs.mkdirSync(base)
  const { uid, gid } = fs.statSync(home)
  fs.chownSync(base, uid, gid)
  return base
}

// A command the backend does not carry yet answers so; its cases are skipped, saying why.
const unavailable = (error) => (/not (available|implemented) yet/.test(error ?? '') ? error : null)

const sameBytes = (a, b) => fs.existsSync(a) && fs.existsSync(b) && fs.readFileSync(a).equals(fs.readFileSync(b))

function countFiles(dir) {
  if (!fs.existsSync(dir)) return 0
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).length
}

// 1,500 files in 200 folders: some folders empty, names with blanks, quotes and UTF-8.
function makeTree(root, folders, files) {
  const names = (i) => [`dir ${i}`, `it's "${i}"`, `ü-${i}-✓`, `d${i}`][i % 4]
  const dirs = []
  for (let i = 0; i < folders; i++) {
    const parent = i >= 10 ? dirs[i % 10] : root
    const dir = path.join(parent, names(i))
    fs.mkdirSync(dir, { recursive: true })
    dirs.push(dir)
  }
  const holders = dirs.filter((_, i) => i % 7 !== 3)
  for (let i = 0; i < files; i++) {
    const name = [`f ${i}.txt`, `q'${i}".bin`, `ñ${i}.dat`][i % 3]
    fs.writeFileSync(path.join(holders[i % holders.length], name), `${i}:`.repeat(1 + (i % 50)))
  }
  return dirs.filter((_, i) => i % 7 === 3 && i >= 10).map((d) => path.relative(root, d))
}

function diff(a, b) {
  const r = spawnSync('diff', ['-r', a, b], { encoding: 'utf8' })
  return r.status === 0 ? '' : r.stdout + r.stderr || `diff exited ${r.status}`
}

async function connect(driver) {
  const outcome = await connectThroughStore(driver, peers)
  check('connecting through the session store gives a session id', outcome.ok && typeof outcome.value === 'string', JSON.stringify(outcome))
  return outcome.ok ? outcome.value : null
}

async function connectFtp(driver, secure) {
  const config = {
    host: peers.FTP_HOST, port: Number(secure ? peers.FTP_PYFTPD_TLS_PORT : peers.FTP_PYFTPD_PORT),
    username: peers.FTP_PYFTPD_USER, password: peers.FTP_PYFTPD_PASS, secure, allowInvalidCerts: secure,
  }
  const outcome = await inPage(driver, (_b, config) => window.__quilloraE2E.ssh.connectFtp(config), config)
  check(`an ${secure ? 'FTPS' : 'FTP'} session opens`, outcome.ok && /^ftp-/.test(outcome.value), JSON.stringify(outcome))
  return outcome.ok ? outcome.value : null
}

const fileEntry = (p) => ({ name: path.basename(p), path: p, is_dir: false, is_symlink: false, size: fs.statSync(p).size, modified: 0 })

// One single-file operation of the store; answers its error and the rows of that file's name.
function single(driver, op, args, name) {
  return inPage(driver, async (_b, op, args, name) => {
    const s = window.__quilloraE2E.sftp
    let error = null
    try {
      await s.pipeline[op](...args)
    } catch (e) {
      error = typeof e === 'string' ? e : String((e && e.message) || e)
    }
    return { error, rows: s.queue.transfers.filter((r) => r.file_name === name).map((r) => [r.status, r.error ?? null]) }
  }, op, args, name)
}

async function singleFileChecks(driver, label, upSession, upDir, upDirOnDisk, localDir) {
  const blob = path.join(localDir, `blob-${label}.bin`)
  fs.writeFileSync(blob, Buffer.from(Array.from({ length: 300 * 1024 }, (_, i) => (i * 7919) % 251)))
  const up = await single(driver, 'startUpload', [upSession, fileEntry(blob), upDir], path.basename(blob))
  check(`${label}: a single upload is byte-equal`, up.ok && up.value.error === null && sameBytes(blob, path.join(upDirOnDisk, path.basename(blob))),
    JSON.stringify(up))
  const back = path.join(localDir, `back-${label}`)
  fs.mkdirSync(back, { recursive: true })
  const remoteEntry = { ...fileEntry(blob), path: `${upDir}/${path.basename(blob)}` }
  const down = await single(driver, 'startDownload', [upSession, remoteEntry, back], path.basename(blob))
  check(`${label}: a single download is byte-equal`, down.ok && down.value.error === null && sameBytes(blob, path.join(back, path.basename(blob))),
    JSON.stringify(down))
  return remoteEntry
}

async function cancelChecks(driver, session, remoteDir, localDir) {
  for (const [label, how] of [['a cancel of one', 'one'], ['a cancel-all', 'all']]) {
    const big = path.join(localDir, `big-${how}.bin`)
    fs.closeSync(fs.openSync(big, 'w'))
    fs.truncateSync(big, 4 * 1024 ** 3)
    const outcome = await inPage(driver, async (_b, session, entry, remoteDir, how) => {
      const s = window.__quilloraE2E.sftp
      const run = s.pipeline.startUpload(session, entry, remoteDir).catch(() => {})
      for (const end = Date.now() + 30000; Date.now() < end;) {
        const row = s.queue.activeTransfers.find((r) => r.file_name === entry.name)
        if (row && row.bytes_transferred > 0) break
        await new Promise((r) => setTimeout(r, 10))
      }
      const row = s.queue.activeTransfers.find((r) => r.file_name === entry.name)
      if (how === 'one') await s.queue.cancelTransfer(row.transfer_id)
      else await s.queue.cancelAllTransfers()
      await run
      // A second row for the same file would show within this time.
      await new Promise((r) => setTimeout(r, 500))
      return s.queue.transfers.filter((r) => r.file_name === entry.name).map((r) => [r.status, r.error ?? null])
    }, session, fileEntry(big), remoteDir, how)
    check(`${label} leaves exactly one row, cancelled`, outcome.ok && JSON.stringify(outcome.value) === '[["failed","Cancelled by user"]]',
      JSON.stringify(outcome))
    fs.rmSync(big)
  }
}

// A right click in the middle of the element through the X server, as the user's mouse does.
async function rightClick(driver, element) {
  const win = await driver.manage().window().getRect()
  const box = await element.getRect()
  x11('right', Math.round(win.x + box.x + box.width / 2), Math.round(win.y + box.y + box.height / 2))
}

// The drawer's menu by a right click on what `locator` finds. The drawer redraws its rows as they
// move, so a press that met an element on its way out is made again, on the element found anew.
async function openDrawerMenu(driver, locator) {
  const menuShown = async () => (await driver.findElements(By.css('[data-testid="drawer-menu"]'))).length > 0
  await waitFor('the drawer\'s menu', async () => {
    try {
      await rightClick(driver, await driver.findElement(locator))
    } catch {
      return false
    }
    return waitFor('the menu to open', menuShown, 2000, 50).catch(() => false)
  }, 15000, 50)
}

// "Remove selected" in the drawer on an upload on its way: the row moves to "Failed / Skipped
// transfers" and says what the cancel left, a partial file of a new upload (there on the server,
// kept for resume) or the old file when the user chose to overwrite one.
async function drawerCancelChecks(driver, session, remoteDir, localDir) {
  await driver.findElement(By.css('[data-testid="view-files"]')).click()
  await driver.wait(until.elementLocated(By.css('[data-testid="transfer-drawer"]')), 15000)
  for (const [label, existing, note] of [
    ['a new upload', false, 'partial file kept for resume'],
    ['an upload over an old file', true, 'the old file was kept'],
  ]) {
    const name = `drawer-${existing ? 'old' : 'new'}.bin`
    const big = path.join(localDir, name)
    fs.closeSync(fs.openSync(big, 'w'))
    fs.truncateSync(big, 4 * 1024 ** 3)
    if (existing) {
      // The server's user owns it, as its own file would be.
      const { uid, gid } = fs.statSync(remoteDir)
      fs.writeFileSync(path.join(remoteDir, name), 'old\n')
      fs.chownSync(path.join(remoteDir, name), uid, gid)
    }
    await inPage(driver, (_b, session, entry, remoteDir) => {
      window.__drawerRun = window.__quilloraE2E.sftp.pipeline.startUpload(session, entry, remoteDir).catch(() => {})
    }, session, fileEntry(big), remoteDir)
    if (existing) {
      const overwrite = By.xpath('//*[@data-testid="conflict-modal"]//button[normalize-space(text())="Overwrite"]')
      await driver.wait(until.elementLocated(overwrite), 10000)
      await driver.findElement(overwrite).click()
    }
    const id = await waitFor('the upload to move', () => driver.executeScript(
      'const r = window.__quilloraE2E.sftp.queue.activeTransfers.find((r) => r.file_name === arguments[0]); return r && r.bytes_transferred > 0 ? r.transfer_id : null', name),
    30000, 20).catch(async (e) => {
      const state = await driver.executeScript('const s = window.__quilloraE2E.sftp; return JSON.stringify({ dialog: !!s.conflicts.activeConflictDialog, rows: s.queue.transfers.filter((r) => r.file_name === arguments[0]) })', name)
      throw new Error(`${e.message}: ${state}`)
    })
    const rowCss = By.css(`[data-testid="drawer-row"][data-id="${id}"]`)
    await driver.wait(until.elementLocated(rowCss), 10000)
    await openDrawerMenu(driver, rowCss)
    await driver.findElement(By.xpath('//*[@data-testid="drawer-menu"]//button[starts-with(normalize-space(.),"Remove selected")]')).click()
    await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__drawerRun.then(() => done())')
    await driver.findElement(By.css('[data-testid="drawer-tab-failed"]')).click()
    const reason = await waitFor('the cancelled row', async () => {
      const cells = await driver.findElements(By.css(`[data-testid="drawer-row"][data-id="${id}"] [title^="Cancelled"]`))
      return cells.length ? cells[0].getText() : null
    }, 10000, 100).catch(() => null)
    const left = fs.statSync(path.join(remoteDir, name)).size
    check(`${label} removed from the drawer shows as cancelled, saying what was left`,
      reason === `Cancelled by user – ${note}` && (existing || (left > 0 && left < 4 * 1024 ** 3)), JSON.stringify({ reason, left }))
    fs.rmSync(big)
  }
  // Export: the window says which file it wrote.
  await openDrawerMenu(driver, By.css('[data-testid="drawer-list"]'))
  await driver.findElement(By.css('[data-testid="drawer-menu"] [data-testid="drawer-export"]')).click()
  const said = await waitFor('the export toast', async () => {
    const t = await driver.findElements(By.css('[data-testid="browser-toast"]'))
    const text = t.length ? await t[0].getText() : ''
    return text.includes('Transfer list saved to ') ? text : null
  }, 10000, 100).catch(() => null)
  const file = said?.slice(said.indexOf('Transfer list saved to ') + 23).replace(/\s*✕$/, '').trim()
  check('"Export..." says which file the window wrote, and that file holds the list',
    !!file && fs.existsSync(file) && fs.readFileSync(file, 'utf8').startsWith('Quillora Transfer Queue Export - Tab: failed'), JSON.stringify({ said, file }))
}

async function treeChecks(driver, session, remoteDir, localDir) {
  const src = path.join(localDir, 'big tree')
  makeTree(src, 200, 1500)
  const dir = (name, p) => ({ name, path: p, is_dir: true, is_symlink: false, size: 0, modified: 0 })
  batchChecks('a tree of 1,500 files and 200 folders up', await batch(driver, 'startBatchUpload', [session, [dir('big tree', src)], remoteDir]))
  let d = diff(src, path.join(remoteDir, 'big tree'))
  check('the tree arrives equal', d === '', d.slice(0, 2000))
  const back = path.join(localDir, 'tree back')
  fs.mkdirSync(back)
  batchChecks('the tree down', await batch(driver, 'startBatchDownload', [session, [dir('big tree', `${remoteDir}/big tree`)], back]))
  d = diff(src, path.join(back, 'big tree'))
  check('the tree comes back equal', d === '', d.slice(0, 2000))
}

async function cancelAllDuringCrawlChecks(driver, session, remoteDir, localDir) {
  const src = path.join(localDir, 'stopped tree')
  const empty = makeTree(src, 120, 3000)
  const outcome = await inPage(driver, async (b, session, entry, remoteDir) => {
    const s = window.__quilloraE2E.sftp
    let cancelled = null
    const unlisten = await b.listen('sftp:crawl:local_batch', () => {
      if (!cancelled) cancelled = s.queue.cancelAllTransfers()
    })
    const report = await s.pipeline.startBatchUpload(session, [entry], remoteDir)
    await cancelled
    unlisten()
    return { cancelled: report.cancelled, card: s.activeFolderUpload }
  }, session, { name: 'stopped tree', path: src, is_dir: true, is_symlink: false, size: 0, modified: 0 }, remoteDir)
  const target = path.join(remoteDir, 'stopped tree')
  const first = countFiles(target)
  await sleep(1500)  // files still sent after the cancel would land within this time
  const later = countFiles(target)
  check('a cancel-all after the first crawl batch ends the batch as cancelled and drops its card',
    outcome.ok && outcome.value.cancelled === true && outcome.value.card === null, JSON.stringify(outcome))
  check('the server\'s file count stops, short of the tree', first === later && later < 3000, `${first} then ${later}`)
  check('no folder tree is made', empty.every((rel) => !fs.existsSync(path.join(target, rel))), JSON.stringify(empty.slice(0, 3)))
}

// A pause in the middle of a tree: the files moving end, nothing new starts (also none of those
// already sent ahead to the backend), and once processing resumes the rest goes up, each file once.
async function pauseDuringTreeChecks(driver, session, remoteDir, localDir) {
  const src = path.join(localDir, 'paused tree')
  makeTree(src, 60, 2000)
  const target = path.join(remoteDir, 'paused tree')
  const paused = await inPage(driver, async (_b, session, entry, remoteDir) => {
    const s = window.__quilloraE2E.sftp
    const before = s.queue.completedTransfers.length
    window.__pausedRun = s.pipeline.startBatchUpload(session, [entry], remoteDir)
    while (s.queue.completedTransfers.length < before + 100) await new Promise((r) => setTimeout(r, 2))
    s.queue.pauseQueue()
    return before
  }, session, { name: 'paused tree', path: src, is_dir: true, is_symlink: false, size: 0, modified: 0 }, remoteDir)
  const rows = () => inPage(driver, async () => {
    const s = window.__quilloraE2E.sftp
    return { moving: s.queue.activeTransfers.filter((r) => r.status === 'transferring').length, queued: s.queue.activeTransfers.filter((r) => r.status === 'queued').length }
  })
  // The files on their way when the pause came end first.
  await waitFor('the moving rows to end', async () => (await rows()).value?.moving === 0, 30000, 100).catch(() => {})
  const held = await rows()
  const count = countFiles(target)
  await sleep(1000)  // a file started in spite of the pause would land within this time
  const still = countFiles(target)
  check('a pause in a tree stops the server\'s file count short of the tree, with no row left moving',
    paused.ok && held.ok && still === count && count < 2000 && held.value.moving === 0 && held.value.queued > 0,
    `${count} then ${still}, ${JSON.stringify(held)}`)
  const resumed = await inPage(driver, async () => {
    const s = window.__quilloraE2E.sftp
    s.queue.processQueue()
    const report = await window.__pausedRun
    return { cancelled: report.cancelled, failed: s.queue.failedTransfers.filter((r) => r.remote_path.includes('paused tree')).length }
  })
  const d = diff(src, target)
  check('after "Process Queue" the paused tree arrives equal, no file failed', resumed.ok && !resumed.value.cancelled &&
    resumed.value.failed === 0 && d === '', JSON.stringify(resumed) + d.slice(0, 2000))
}

async function cutChecks(driver, session, remoteDir, localDir) {
  const src = path.join(localDir, 'cut')
  fs.mkdirSync(src)
  for (const n of ['a', 'b', 'c']) fs.writeFileSync(path.join(src, `${n}.txt`), `cut ${n}\n`)
  fs.writeFileSync(path.join(remoteDir, 'b.txt'), 'already there\n')
  const entries = ['a', 'b', 'c'].map((n) => fileEntry(path.join(src, `${n}.txt`)))
  const outcome = await inPage(driver, async (_b, session, entries, remoteDir) => {
    const s = window.__quilloraE2E.sftp
    s.files.cutToClipboard('local', entries)
    const paste = s.files.pasteFromClipboard('remote', remoteDir, session)
    let asked = null
    for (const end = Date.now() + 30000; !asked && Date.now() < end;) {
      asked = s.conflicts.activeConflictDialog && s.conflicts.activeConflictDialog.fileName
      if (!asked) await new Promise((r) => setTimeout(r, 10))
    }
    s.conflicts.resolveConflict('skip')
    await paste
    return { asked, clipboard: s.files.clipboard && s.files.clipboard.files.map((f) => f.path), mode: s.files.clipboard && s.files.clipboard.mode }
  }, session, entries, remoteDir)
  const v = outcome.value || {}
  check('the existing file is asked about', outcome.ok && v.asked === 'b.txt', JSON.stringify(outcome))
  check('the two others are moved: deleted here, equal there',
    ['a', 'c'].every((n) => !fs.existsSync(path.join(src, `${n}.txt`)) && fs.readFileSync(path.join(remoteDir, `${n}.txt`), 'utf8') === `cut ${n}\n`))
  check('the skipped one stays, on the clipboard, and the server\'s copy is untouched',
    fs.existsSync(path.join(src, 'b.txt')) && JSON.stringify(v.clipboard) === JSON.stringify([path.join(src, 'b.txt')]) && v.mode === 'cut' &&
    fs.readFileSync(path.join(remoteDir, 'b.txt'), 'utf8') === 'already there\n', JSON.stringify(v))
}

// A folder upload onto a folder that holds the same file asks about it in the window's dialog,
// which compares both files' sizes and dates (the local date from the crawl, not "-").
async function conflictDateChecks(driver, session, remoteDir, localDir) {
  const src = path.join(localDir, 'dated')
  fs.mkdirSync(src)
  fs.writeFileSync(path.join(src, 'same.txt'), 'local copy\n')
  fs.utimesSync(path.join(src, 'same.txt'), new Date('2021-03-04T05:06:00Z'), new Date('2021-03-04T05:06:00Z'))
  const there = path.join(remoteDir, 'dated')
  fs.mkdirSync(there)
  fs.writeFileSync(path.join(there, 'same.txt'), 'server copy\n')
  fs.utimesSync(path.join(there, 'same.txt'), new Date('2020-07-08T09:10:00Z'), new Date('2020-07-08T09:10:00Z'))
  const { uid, gid } = fs.statSync(peers.SSH_HOME)
  for (const p of [there, path.join(there, 'same.txt')]) fs.chownSync(p, uid, gid)
  await driver.findElement(By.css('[data-testid="view-files"]')).click()
  await driver.executeScript(`window.__folderUpload = window.__quilloraE2E.sftp.pipeline.startBatchUpload(arguments[0],
    [{ name: 'dated', path: arguments[1], is_dir: true, is_symlink: false, size: 0, modified: 0 }], arguments[2])`, session, src, remoteDir)
  const shown = await waitFor('the conflict dialog', () => driver.executeScript(`
    const m = document.querySelector('[data-testid="conflict-modal"]');
    return m && Array.from(m.querySelectorAll('.cols > div'), (c) => Array.from(c.children, (l) => l.textContent.trim()))`), 20000, 100).catch(() => null)
  const [local, server] = shown ?? [[], []]
  // Dates the page writes in its own locale: the two differ, and neither is missing.
  check('the conflict dialog of a folder upload shows both files\' dates', !!shown && local[0] === 'Source (Local)' &&
    server[0] === 'Target (Remote Existing)' && /2021|Mar/.test(local[2]) && /2020|Jul/.test(server[2]), JSON.stringify(shown))
  await driver.executeScript(`Array.from(document.querySelectorAll('[data-testid="conflict-modal"] button')).find((b) => b.textContent.trim() === 'Skip')?.click()`)
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__folderUpload.then(() => done(), () => done())')
  check('the skipped file keeps the server\'s copy', fs.readFileSync(path.join(there, 'same.txt'), 'utf8') === 'server copy\n')
}

// Runs one folder batch of the store in the page; answers what the queue and the report show.
function batch(driver, op, args) {
  return inPage(driver, async (_b, op, args) => {
    const s = window.__quilloraE2E.sftp
    s.queue.clearAllTransfers()
    const report = await s.pipeline[op](...args)
    return {
      cancelled: report.cancelled,
      outcomes: [...report.rows.values()].map((r) => r.outcome),
      failed: s.queue.failedTransfers.map((r) => [r.file_name, r.error]),
      active: s.queue.activeTransfers.length,
    }
  }, op, args)
}

function batchChecks(name, outcome) {
  const v = outcome.value || {}
  check(`${name}: the batch ends without a cancel or a failed row`, outcome.ok && v.cancelled === false && v.failed?.length === 0 && v.active === 0,
    JSON.stringify(outcome))
}

suite.run(async ({ open, quit, atExit }) => {
  const s = await open()
  check('the file-browser store is reachable while the driver controls the window',
    await s.executeScript('return !!(window.__quilloraE2E && window.__quilloraE2E.sftp)'))
  const id = await connect(s)
  if (id) {
    const local = path.join(OUT, 'local', 'tree')
    for (const f of FOLDERS) fs.mkdirSync(path.join(local, f), { recursive: true })
    const remote = serverFolder(peers.SSH_HOME, 'e2e-transfers')
    atExit(() => fs.rmSync(remote, { recursive: true, force: true }))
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

    const state = await s.executeScript('const s = window.__quilloraE2E.sftp; return [s.activeFolderUpload, s.activeFolderDownload, s.queue.isCancellingAll]')
    check('the folder cards end complete or cleared, no cancel-all pending', state[2] === false &&
      [state[0], state[1]].every((r) => r === null || (r.isComplete && !r.isScanning)), JSON.stringify(state))

    const probe = path.join(OUT, 'local', 'probe.txt')
    fs.writeFileSync(probe, 'probe')
    const answer = await single(s, 'startUpload', [id, fileEntry(probe), remote], 'probe.txt')
    const missing = unavailable(answer.value?.error)
    if (missing) {
      skip('the file transfer cases', `the backend answers "${missing}"`)
    } else {
      const localDir = path.join(OUT, 'local')
      const ftpId = await connectFtp(s, false)
      const ftpsId = await connectFtp(s, true)
      const entry = await singleFileChecks(s, 'SFTP', id, remote, remote, localDir)
      for (const [label, ftp] of [['FTP', ftpId], ['FTPS', ftpsId]]) {
        if (!ftp) continue
        const onDisk = serverFolder(peers.FTP_PYFTPD_ROOT, `e2e-${label.toLowerCase()}`)
        const onServer = '/' + path.basename(onDisk)
        await singleFileChecks(s, label, ftp, onServer, onDisk, localDir)
        const r2r = await single(s, 'transferRemoteToRemote', [id, ftp, entry, onServer], entry.name)
        check(`SFTP to ${label}: a remote-to-remote copy is byte-equal`,
          r2r.ok && r2r.value.error === null && sameBytes(path.join(remote, entry.name), path.join(onDisk, entry.name)), JSON.stringify(r2r))
        fs.rmSync(onDisk, { recursive: true, force: true })
      }
      await cancelChecks(s, id, remote, localDir)
      await drawerCancelChecks(s, id, remote, localDir)
      await treeChecks(s, id, remote, localDir)
      await cancelAllDuringCrawlChecks(s, id, remote, localDir)
      await pauseDuringTreeChecks(s, id, remote, localDir)
      await cutChecks(s, id, remote, localDir)
      await conflictDateChecks(s, id, remote, localDir)
    }
  }
  await quit(s)
})
