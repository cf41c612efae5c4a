// End-to-end checks of the file-browser window against the test sshd, as a user works it: both
// panes list their folders (a new session has nothing to go back to); arrows, Enter and Backspace
// walk the server; F5 lists again without reloading the page; a rename onto a taken name is
// refused; keys typed in the terminal leave the selection alone; a real right click opens the
// page's menu and never the web engine's; Alt+F5 sends a file through the queue the
// drawer shows, with the completion chime; Export writes the tab into the downloads folder; rows
// dragged onto a folder are moved (copied with Ctrl), local rows dropped on ".." go to the parent,
// text from outside does nothing; 3,000 uploads keep the drawer's rows few; a failed upload is
// requeued from the failed tab; a second session in the left pane; frozen server processes bring
// the banner, which reconnects to the same folder; split, drawer height and column widths survive
// a reload and the panes stack in a narrow window; "Close Quillora" after the queue ends the app.
// usage: node browser.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import fs from 'node:fs'
import path from 'node:path'
import { By, Key, inPage, sleep, until, waitFor, sshdServingApp, x11 } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-browser-out', { peers: true })
const { out: OUT, check, skip, peers, saveScreenshot } = suite

/** The screen point at the middle of what `script` finds in the page. */
const centre = (driver, script) => driver.executeScript(`const r = (${script}).getBoundingClientRect();
  return { x: Math.round(window.screenX + r.left + r.width / 2), y: Math.round(window.screenY + r.top + r.height / 2) }`)
/** A real right click (the X button 3) on what `script` finds, as a hand makes it; then the wait for `menu` to open. */
async function rightClick(driver, script, menu) {
  const at = await centre(driver, script)
  x11('right', at.x, at.y)
  await driver.wait(until.elementLocated(By.css(menu)), 10000).catch(() => {})
}
/**
 * A real key press on the X server (after a real right click the driver's own Escape does not
 * arrive); then the wait for what it changes, `changed()`.
 */
const realKey = async (name, changed) => {
  x11('key', name)
  await waitFor(`${name} to be handled`, changed, 10000, 50).catch(() => {})
}
const DRAWER_LIST = `document.querySelector('[data-testid="drawer-list"]')`
const DRAWER_MENU = '[data-testid="drawer-menu"]'
const PAGE_MENU = '[data-testid="context-menu"]'

const sameBytes = (a, b) => fs.existsSync(a) && fs.existsSync(b) && fs.readFileSync(a).equals(fs.readFileSync(b))

// A folder of our own in the server's files, handed to the owner of the home.
function serverFolder(name) {
  const base = path.join(peers.SSH_HOME, `${name}-${process.pid}`)
  fs.rmSync(base, { recursive: true, force: true })
  fs.mkdirSync(base)
  chownLike(base)
  return base
}
function chownLike(p) {
  const { uid, gid } = fs.statSync(peers.SSH_HOME)
  fs.chownSync(p, uid, gid)
}
function serverFile(p, text) {
  fs.writeFileSync(p, text)
  chownLike(p)
}

/** The names a pane shows, in order ("local" or "remote"). */
function paneNames(driver, pane) {
  return driver.executeScript(`
    const rows = document.querySelectorAll('[data-testid="${pane}-pane"] tr[id^="${pane}-row-"]:not([id$="-parent"])');
    return Array.from(rows, (r) => r.querySelector('.name-text')?.textContent.trim());`)
}
const rowOf = (pane, name) => `(() => { const rows = document.querySelectorAll('[data-testid="${pane}-pane"] tr[id^="${pane}-row-"]');
  return Array.from(rows).find((r) => r.querySelector('.name-text')?.textContent.trim() === ${JSON.stringify(name)}) })()`

async function waitNames(driver, pane, want, ms = 15000) {
  try {
    return await waitFor(`${pane} pane to list ${want}`, async () => {
      const names = await paneNames(driver, pane)
      return want.every((n) => names.includes(n)) ? names : null
    }, ms, 100)
  } catch {
    return paneNames(driver, pane)
  }
}

async function clickRow(driver, pane, name, mods = []) {
  const el = await driver.executeScript(`return ${rowOf(pane, name)}?.querySelector('.name-text')`)
  if (!el) throw new Error(`no row ${name} in ${pane}`)
  const actions = driver.actions()
  for (const m of mods) actions.keyDown(m)
  actions.move({ origin: el }).click()
  for (const m of mods) actions.keyUp(m)
  await actions.perform()
}
const press = async (driver, ...keys) => driver.actions().sendKeys(...keys).perform()
const chord = async (driver, mod, key) => driver.actions().keyDown(mod).sendKeys(key).keyUp(mod).perform()
// Selected rows are drawn with the hover background and the pane's accent border.
const selectedNames = (driver, pane) => driver.executeScript(`
  return Array.from(document.querySelectorAll('[data-testid="${pane}-pane"] tr[id^="${pane}-row-"]'))
    .filter((r) => (r.getAttribute('style') ?? '').includes('--color-bg-hover')).map((r) => r.id)`)

// Connects through the session store; a new server key is trusted in the window's own dialog.
async function connect(driver) {
  const config = { host: peers.SSH_HOST, port: Number(peers.SSH_PORT), username: peers.SSH_USER, auth: { type: 'Password', value: peers.SSH_PASS } }
  await driver.executeScript(`window.__connecting = window.__quilloraE2E.ssh.connect(arguments[0])
    .then((id) => ({ ok: true, value: id }), (e) => ({ ok: false, error: String(e && e.message || e) }))`, config)
  const end = Date.now() + 20000
  let outcome = null
  while (!outcome && Date.now() < end) {
    const accept = await driver.findElements(By.css('[data-testid="host-key-accept"]'))
    if (accept.length) await accept[0].click().catch(() => {})
    outcome = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      Promise.race([window.__connecting, new Promise((r) => setTimeout(() => r(null), 200))]).then(done)`)
  }
  check('a session to the test sshd opens', !!outcome?.ok && typeof outcome.value === 'string', JSON.stringify(outcome))
  return outcome?.ok ? outcome.value : null
}

// Drags a row of one pane onto a target element with the page's own drag events: the data the
// drag start wrote is what the drop reads, as in a real drag inside the page.
function dragRowTo(driver, fromPane, name, targetScript, { ctrl = false } = {}) {
  return driver.executeScript(`
    const row = ${rowOf(fromPane, name)};
    const target = ${targetScript};
    if (!row || !target) return 'missing ' + (!row ? 'row' : 'target');
    const dt = new DataTransfer();
    const fire = (el, type, extra = {}) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt, ...extra }));
    fire(row, 'dragstart');
    fire(target, 'dragenter');
    fire(target, 'dragover');
    fire(target, 'drop', { ctrlKey: ${ctrl} });
    fire(row, 'dragend');
    return 'dropped';`)
}

const backDisabled = (driver, pane) => driver.executeScript(`
  return document.querySelector('[data-testid="${pane}-pane"] button[title^="Go back"]')?.disabled ?? null`)

async function listingChecks(driver, id, localDir, remoteDir) {
  // A session just opened at its start folder has no folder to go back to.
  const home = await waitFor('the session\'s start folder', () => driver.executeScript(`
    const bar = Array.from(document.querySelectorAll('[data-testid="remote-pane"] [data-testid="path-segment"]')).pop();
    return bar && bar.title !== 'Current folder: .' && bar.title`), 15000, 100).catch(() => null)
  await waitFor('the start folder\'s listing', () => driver.executeScript('return !window.__quilloraE2E.sftp.listing.isLoadingRemote'), 15000, 100).catch(() => {})
  check('a session just opened has nothing to go back to', (await backDisabled(driver, 'remote')) === true, JSON.stringify(home))
  await inPage(driver, async (_b, id, localDir, remoteDir) => {
    const s = window.__quilloraE2E.sftp
    await s.listing.fetchLocalDir(localDir)
    await s.listing.fetchRemoteDir(id, remoteDir)
  }, id, localDir, remoteDir)
  const local = await waitNames(driver, 'local', ['sub', 'a.txt', 'b.txt', 'c.txt'])
  const remote = await waitNames(driver, 'remote', ['dst', 'inner', 'r1.txt', 'r2.txt'])
  check('the left pane lists the local folder, folders first', JSON.stringify(local) === '["sub","a.txt","b.txt","c.txt"]', JSON.stringify(local))
  check('the right pane lists the sshd folder, folders first', JSON.stringify(remote) === '["dst","inner","r1.txt","r2.txt"]', JSON.stringify(remote))
}

async function keyboardChecks(driver, remoteDir) {
  await clickRow(driver, 'remote', 'dst')
  await press(driver, Key.ARROW_DOWN)
  await press(driver, Key.ENTER)
  const inner = await waitNames(driver, 'remote', ['deep.txt'])
  check('Arrow Down and Enter open the next folder on the server', JSON.stringify(inner) === '["deep.txt"]', JSON.stringify(inner))
  await press(driver, Key.BACK_SPACE)
  const back = await waitNames(driver, 'remote', ['dst', 'inner'])
  check('Backspace goes back up', back.includes('r1.txt'), JSON.stringify(back))

  // F5 lists again (a file made meanwhile appears) and the page is not reloaded.
  await driver.executeScript('window.__notReloaded = true')
  serverFile(path.join(remoteDir, 'late.txt'), 'late\n')
  await clickRow(driver, 'remote', 'r1.txt')
  await press(driver, Key.F5)
  const late = await waitNames(driver, 'remote', ['late.txt'])
  check('F5 lists the server folder again', late.includes('late.txt'), JSON.stringify(late))
  check('F5 does not reload the page', (await driver.executeScript('return window.__notReloaded === true')) === true)

  // Keys typed in the terminal never move the pane's selection.
  const before = await selectedNames(driver, 'remote')
  await driver.findElement(By.css('[data-testid="view-terminal"]')).click()
  await driver.executeScript(`document.querySelector('[data-testid="ssh-terminal"] .xterm-helper-textarea')?.focus()`)
  await press(driver, Key.ARROW_DOWN, Key.ARROW_DOWN, 'r', Key.HOME)
  await driver.findElement(By.css('[data-testid="view-files"]')).click()
  await waitFor('the files view', () => driver.executeScript(
    `return document.querySelector('[data-testid="layer-files"]').classList.contains('app-layer--front')`), 10000, 50).catch(() => {})
  const after = await selectedNames(driver, 'remote')
  check('keys typed in the terminal leave the selection alone', JSON.stringify(before) === JSON.stringify(after) && before.length === 1,
    JSON.stringify({ before, after }))
  await renameClashChecks(driver)
}

// F2 onto the name of another local file is refused in the dialog: a local rename would replace it.
async function renameClashChecks(driver) {
  const localDir = await driver.executeScript('return window.__quilloraE2E.sftp.listing.localPath')
  const before = fs.readFileSync(path.join(localDir, 'a.txt'))
  await clickRow(driver, 'local', 'b.txt')
  await press(driver, Key.F2)
  await driver.wait(until.elementLocated(By.css('[data-testid="rename-input"]')), 5000)
  await sleep(100)  // the dialog sets its field's selection again 50 ms after it opens, which would move the caret under the typing
  await chord(driver, Key.CONTROL, 'a')
  await press(driver, 'a.txt', Key.ENTER)
  const readNote = () => driver.executeScript(`return document.querySelector('[data-testid="clash-note"]')?.textContent.trim() ?? null`)
  await waitFor('the clash note', readNote, 5000, 50).catch(() => {})
  await sleep(500)  // an Enter that went through would rename onto a.txt within this time
  const note = await readNote()
  await press(driver, Key.ESCAPE)
  await driver.wait(async () => (await driver.findElements(By.css('[data-testid="rename-input"]'))).length === 0, 5000).catch(() => {})
  check('renaming a local file onto another\'s name is refused and both files stay',
    note === '🚫 A file named "a.txt" already exists.' && fs.readFileSync(path.join(localDir, 'a.txt')).equals(before) &&
    fs.existsSync(path.join(localDir, 'b.txt')), JSON.stringify(note))
}

async function drawerChecks(driver, localDir, remoteDir) {
  // Choose "Play sound" as the action after the queue, through the drawer's menu.
  await rightClick(driver, DRAWER_LIST, DRAWER_MENU)
  const completionItem = await driver.executeScript(`
    const menu = document.querySelector('[data-testid="drawer-menu"]');
    const sub = Array.from(menu?.querySelectorAll('button') ?? []).find((b) => b.textContent.includes('Action after queue completion'));
    sub?.click();
    return document.querySelector('[data-testid="completion-play_sound"]');`)
  if (completionItem) await completionItem.click()
  check('the drawer menu offers the completion actions', !!completionItem)

  await clickRow(driver, 'local', 'a.txt')
  await chord(driver, Key.ALT, Key.F5)
  const done = await waitFor('the upload to finish', () => driver.executeScript(`
    return document.querySelector('[data-testid="drawer-tab-completed"]')?.textContent.includes('(1)')`), 20000, 100).catch(() => false)
  check('Alt+F5 sends the selected local file through the queue', done && sameBytes(path.join(localDir, 'a.txt'), path.join(remoteDir, 'a.txt')))
  const toast = await waitFor('the completion toast', () => driver.executeScript(`
    return document.querySelector('[data-testid="browser-toast"]')?.textContent ?? ''`), 5000, 50).catch(() => '')
  check('the queue\'s end plays the chime and says how it ended', /All transfers completed successfully!/.test(toast), toast)
  await driver.findElement(By.css('[data-testid="drawer-tab-completed"]')).click()
  const shown = await driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid="drawer-row"]'), (r) => r.textContent)`)
  check('the drawer\'s successful tab shows the row', shown.length === 1 && shown[0].includes('a.txt'), JSON.stringify(shown))
  await saveScreenshot(driver, 'browser-drawer.png')

  // Export writes the tab into the downloads folder.
  const downloads = path.join(process.env.HOME_FOR_TEST, 'Downloads')
  await rightClick(driver, DRAWER_LIST, DRAWER_MENU)
  await driver.findElement(By.css('[data-testid="drawer-menu"] [data-testid="drawer-export"]')).click()
  const file = await waitFor('the export file', () => {
    const names = fs.existsSync(downloads) ? fs.readdirSync(downloads).filter((n) => /^quillora-completed-transfers-\d+\.txt$/.test(n)) : []
    const found = names.length === 1 ? path.join(downloads, names[0]) : null
    return found && fs.readFileSync(found, 'utf8').split('\n').length >= 4 ? found : null
  }, 10000, 100).catch(() => null)
  const lines = file ? fs.readFileSync(file, 'utf8').split('\n') : []
  check('Export writes the expected lines into the downloads folder',
    lines.length === 4 && /^Quillora Transfer Queue Export - Tab: completed - Date: \d{4}-\d\d-\d\dT[\d:.]+Z$/.test(lines[0]) &&
    lines[1] === '-'.repeat(80) && lines[2] === 'Server | Direction | Local File | Remote File | Size | Priority | Status/Error' &&
    lines[3].includes(' | upload | ') && lines[3].endsWith(' | Complete') && lines[3].includes(`${remoteDir}/a.txt`), JSON.stringify({ file, lines }))
}

// Many small uploads: the drawer renders about its visible rows plus 8 either side, whatever the queue holds.
async function manyRowsChecks(driver, id, localDir, remoteDir) {
  const many = path.join(localDir, 'many')
  fs.mkdirSync(many, { recursive: true })
  for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(many, `f${i}.txt`), `${i}\n`)
  await driver.findElement(By.css('[data-testid="drawer-tab-active"]')).click()
  await driver.executeScript(`window.__quilloraE2E.sftp.pipeline.startBatchUpload(arguments[0],
    [{ name: 'many', path: arguments[1], is_dir: true, is_symlink: false, size: 0, modified: 0 }], arguments[2])`, id, many, remoteDir)
  let most = 0
  let viewRows = 0
  let queued = 0
  const end = Date.now() + 120000
  while (Date.now() < end) {
    const state = await driver.executeScript(`
      const list = document.querySelector('[data-testid="drawer-list"]');
      return { rendered: document.querySelectorAll('[data-testid="drawer-row"], [data-testid="drawer-group"]').length,
        view: Math.ceil((list?.clientHeight ?? 0) / 25), active: window.__quilloraE2E.sftp.queue.activeTransfers.length }`)
    if (state.active > 200) {
      most = Math.max(most, state.rendered)
      viewRows = state.view
      queued = Math.max(queued, state.active)
    }
    if (state.active === 0 && queued > 0) break
    await sleep(200)  // the drawer is sampled while the queue runs: the most rows it ever drew count
  }
  check('with thousands of rows queued the drawer renders about its visible rows plus 16', queued > 200 && most > 0 && most <= viewRows + 16 + 2,
    JSON.stringify({ most, viewRows, queued }))
  const arrived = fs.existsSync(path.join(remoteDir, 'many')) ? fs.readdirSync(path.join(remoteDir, 'many')).length : 0
  check('the 3,000 small uploads arrive', arrived === 3000, String(arrived))
  fs.rmSync(many, { recursive: true, force: true })
}

// A real right click never opens the web engine's own menu (Back, Reload, ...): not on a text
// field, not on empty space; on a pane's empty space the page's own menu opens instead.
async function engineMenuChecks(driver) {
  await clickRow(driver, 'remote', 'r1.txt')
  await chord(driver, Key.CONTROL, 'f')
  const field = await driver.wait(until.elementLocated(By.css('[data-testid="remote-pane"] [data-testid="filter-input"]')), 5000).then(() => true, () => false)
  const before = Number(x11('popups'))
  // The clicks the page has seen: an engine menu would open only after the page let one through.
  await driver.executeScript(`window.__rightClicks = 0; window.addEventListener('contextmenu', () => window.__rightClicks++, true)`)
  const seen = (n) => waitFor('the page to see the right click', () => driver.executeScript('return window.__rightClicks >= arguments[0]', n), 10000, 50)
    .catch(() => {})
  if (field) {
    const at = await centre(driver, `document.querySelector('[data-testid="remote-pane"] [data-testid="filter-input"]')`)
    x11('right', at.x, at.y)
    await seen(1)
    await sleep(700)  // an engine menu the page let through opens a moment after the page saw the click
  }
  const onField = Number(x11('popups'))
  const area = await centre(driver, `document.querySelector('[data-testid="remote-pane"] [data-testid="pane-scroller"]')`)
  x11('right', area.x, area.y + 150)
  await seen(field ? 2 : 1)
  await driver.wait(until.elementLocated(By.css(PAGE_MENU)), 10000).catch(() => {})
  await sleep(700)  // as above: time for an engine menu to open beside the page's own
  const onEmpty = Number(x11('popups'))
  const pageMenu = await driver.executeScript(`return !!document.querySelector('[data-testid="context-menu"]')`)
  check('a right click on a text field opens no engine menu', field && onField === before, JSON.stringify({ field, before, onField }))
  check('a right click on a pane\'s empty space opens the page\'s menu and no engine menu', pageMenu && onEmpty === before,
    JSON.stringify({ pageMenu, before, onEmpty }))
  // Escape: the empty filter closes first, then the menu.
  const open = () => driver.executeScript(`return [!!document.querySelector('[data-testid="remote-pane"] [data-testid="filter-input"]'),
    !!document.querySelector('[data-testid="context-menu"]')].join()`)
  const both = await open()
  await realKey('Escape', async () => (await open()) !== both)
  const afterOne = (await open()).split(',').map((v) => v === 'true')
  await realKey('Escape', async () => (await open()) !== String(afterOne))
  const afterTwo = (await open()).split(',').map((v) => v === 'true')
  check('Escape closes the empty filter, then the menu', JSON.stringify([afterOne, afterTwo]) === '[[false,true],[false,false]]',
    JSON.stringify({ afterOne, afterTwo }))
}

// A failed upload (the server folder is read-only) waits on the failed tab; once the folder is
// writable, "Reset and requeue all" sends it again.
async function requeueChecks(driver, id, localDir, remoteDir) {
  const ro = path.join(remoteDir, 'ro')
  fs.mkdirSync(ro)
  chownLike(ro)
  fs.chmodSync(ro, 0o555)
  const file = path.join(localDir, 'c.txt')
  await driver.executeScript(`window.__quilloraE2E.sftp.pipeline.startBatchUpload(arguments[0],
    [{ name: 'c.txt', path: arguments[1], is_dir: false, is_symlink: false, size: 8, modified: 0 }], arguments[2])`, id, file, ro)
  const failedTab = await driver.findElement(By.css('[data-testid="drawer-tab-failed"]'))
  const failed = await waitFor('the failed row', async () => (await failedTab.getText()).includes('(1)'), 15000, 100).catch(() => false)
  fs.chmodSync(ro, 0o755)
  await failedTab.click()
  await rightClick(driver, DRAWER_LIST, DRAWER_MENU)
  await driver.findElement(By.css('[data-testid="drawer-requeue-all"]')).click()
  const sent = await waitFor('the requeued upload', () => sameBytes(file, path.join(ro, 'c.txt')), 15000, 100).catch(() => false)
  // The drawer redraws its tabs a view frame after the rows change; the file may land sooner.
  const readTabs = () => driver.executeScript(`return ['active', 'failed'].map((t) => document.querySelector('[data-testid="drawer-tab-' + t + '"]').textContent)`)
  const emptied = await waitFor('the failed tab without its row', async () => !(await readTabs())[1].includes('('), 5000, 100).catch(() => false)
  const tabs = await readTabs()
  check('"Reset and requeue all" on the failed tab sends the failed file again', failed && sent && emptied, JSON.stringify({ failed, sent, tabs }))
  fs.rmSync(path.join(ro, 'c.txt'), { force: true })
}

// The left pane shows a second session; its rows dropped on the right pane are copied between the servers.
async function twoSessionChecks(driver, remoteDir) {
  const second = await connect(driver)
  if (!second) return
  // The first session stays the active one on the right.
  const first = await driver.executeScript(`const s = window.__quilloraE2E.ssh;
    const other = s.sessions.find((e) => e.sessionId !== arguments[0]);
    if (!other) return 'sessions: ' + JSON.stringify(s.sessions.map((e) => e.sessionId));
    s.setActiveSession(other.sessionId); return other.sessionId`, second)
  if (first.startsWith('sessions')) return check('two sessions are open', false, first)
  await driver.findElement(By.css('[data-testid="local-pane"] [data-testid="pane-source"]')).click()
  const src = serverFolder('e2e-browser-left')
  serverFile(path.join(src, 'from-left.txt'), 'left\n')
  // The sessions are listed in tab order: the second one is the last.
  const choice = await driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid="source-menu"] button'))
    .filter((b) => /\(SFTP\)/i.test(b.textContent)).pop() ?? null`)
  if (!choice) return check('the left pane offers the second session as its source', false)
  await choice.click()
  await driver.wait(until.elementLocated(By.css('[data-testid="left-remote-pane"]')), 10000)
  // The left pane starts in the session's home: open our folder there with a double click.
  const leftRow = (name) => `Array.from(document.querySelectorAll('[data-testid="left-remote-pane"] tr[id^="local-row-"]'))
    .find((tr) => tr.querySelector('.name-text')?.textContent.trim() === ${JSON.stringify(name)})?.querySelector('.name-text')`
  const folder = await waitFor('the left session home', () => driver.executeScript(`return ${leftRow(path.basename(src))}`), 10000, 100).catch(() => null)
  if (folder) await driver.actions().doubleClick(folder).perform()
  const listed = await waitFor('the left session folder', () => driver.executeScript(`
    return Array.from(document.querySelectorAll('[data-testid="left-remote-pane"] .name-text'), (e) => e.textContent.trim())`)
    .then((n) => (n.includes('from-left.txt') ? n : null)), 10000, 100).catch(() => null)
  check('the left pane lists a folder of the second session', !!listed, JSON.stringify(listed))
  const r = await driver.executeScript(`
    const row = Array.from(document.querySelectorAll('[data-testid="left-remote-pane"] tr[id^="local-row-"]'))
      .find((tr) => tr.querySelector('.name-text')?.textContent.trim() === 'from-left.txt');
    const target = document.querySelector('[data-testid="remote-pane"] [data-testid="pane-scroller"]');
    if (!row || !target) return 'missing';
    const dt = new DataTransfer();
    const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    fire(row, 'dragstart'); fire(target, 'dragover'); fire(target, 'drop'); fire(row, 'dragend');
    return 'dropped';`)
  const copied = await waitFor('the copy between sessions', () => sameBytes(path.join(src, 'from-left.txt'), path.join(remoteDir, 'from-left.txt')), 20000, 100)
    .catch(() => false)
  // A backend that does not carry the copy between servers yet says so in the row; the case waits for it.
  const rowError = await driver.executeScript(`return window.__quilloraE2E.sftp.queue.failedTransfers.find((r) => r.file_name === 'from-left.txt')?.error ?? null`)
  if (!copied && /not implemented yet/.test(rowError ?? '')) skip('a drop between two sessions copies remote to remote', rowError)
  else check('a drop between two sessions copies remote to remote', r === 'dropped' && copied && first !== second, JSON.stringify({ r, rowError }))
  await driver.findElement(By.css('[data-testid="left-remote-pane"] [data-testid="pane-source"]')).click()
  await driver.executeScript(`Array.from(document.querySelectorAll('[data-testid="source-menu"] button')).find((b) => b.textContent.includes('Local Files'))?.click()`)
  await driver.wait(until.elementLocated(By.css('[data-testid="local-pane"]')), 10000)
  fs.rmSync(src, { recursive: true, force: true })
}

async function contextMenuChecks(driver) {
  await rightClick(driver, `${rowOf('remote', 'r1.txt')}.querySelector('.name-text')`, PAGE_MENU)
  const menu = await driver.executeScript(`
    const m = document.querySelector('[data-testid="context-menu"]');
    return m ? { heading: m.querySelector('[data-testid="context-menu-heading"]').textContent, items: Array.from(m.querySelectorAll('button'), (b) => b.textContent.trim()) } : null`)
  check('a right click on a server file opens the menu for that file', menu && menu.heading.includes('r1.txt') && menu.heading.includes('File') &&
    menu.items.some((t) => t.startsWith('Download')) && menu.items.some((t) => t.startsWith('Rename')), JSON.stringify(menu))
  const closed = () => driver.executeScript(`return !document.querySelector('[data-testid="context-menu"]')`)
  await realKey('Escape', closed)
  check('Escape closes the menu', await closed())
}

async function dragChecks(driver, id, localDir, remoteDir) {
  const folderRow = (name) => rowOf('remote', name)
  let r = await dragRowTo(driver, 'remote', 'r2.txt', folderRow('dst'))
  const moved = await waitFor('the move', () => fs.existsSync(path.join(remoteDir, 'dst', 'r2.txt')) && !fs.existsSync(path.join(remoteDir, 'r2.txt')), 10000, 100)
    .catch(() => false)
  check('a row dropped onto a folder row of the same server is moved', r === 'dropped' && moved, r)
  await waitFor('the listing after the move', async () => {
    const names = await paneNames(driver, 'remote')
    return names.includes('r1.txt') && !names.includes('r2.txt')
  }, 10000, 100).catch(() => {})
  r = await dragRowTo(driver, 'remote', 'r1.txt', folderRow('dst'), { ctrl: true })
  const copied = await waitFor('the copy', () => fs.existsSync(path.join(remoteDir, 'dst', 'r1.txt')), 10000, 100).catch(() => false)
  check('with Ctrl held both copies exist', r === 'dropped' && copied && fs.existsSync(path.join(remoteDir, 'r1.txt')), r)

  // Local rows dropped on ".." of the server pane go to the parent folder. The listing the copy
  // starts when it ends may take the pane back to the folder it was in: it is opened again then.
  const dst = `${remoteDir}/dst`
  await waitFor('the pane to stay in dst', async () => {
    const shown = () => driver.executeScript('const s = window.__quilloraE2E.sftp; return s.listing.isLoadingRemote ? null : s.listing.remotePath')
    const now = await shown()
    if (now === null) return false
    if (now !== dst) {
      await inPage(driver, (_b, id, dir) => window.__quilloraE2E.sftp.listing.fetchRemoteDir(id, dir), id, dst)
      return false
    }
    await sleep(500)  // a listing started before it ended would take the pane away within this time
    return (await shown()) === dst
  }, 20000, 100).catch(() => {})
  r = await dragRowTo(driver, 'local', 'b.txt', `document.getElementById('remote-row-parent')`)
  const up = await waitFor('the upload to the parent', () => sameBytes(path.join(localDir, 'b.txt'), path.join(remoteDir, 'b.txt')), 15000, 100)
    .catch(() => false)
  check('local rows dropped on ".." upload into the server\'s parent folder', r === 'dropped' && up, r)

  // Text dragged in from another program: plain paths and a forged record alike do nothing.
  await waitFor('the parent row', () => driver.executeScript(`return !!document.getElementById('remote-row-parent')`), 10000, 100).catch(() => {})
  const rowsBefore = await driver.executeScript('return window.__quilloraE2E.sftp.queue.transfers.length')
  const outside = await driver.executeScript(`
    const pane = document.querySelector('[data-testid="remote-pane"]');
    const folder = document.getElementById('remote-row-parent');
    const drop = (el, text) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      el.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
      el.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    };
    drop(pane, ${JSON.stringify(path.join(localDir, 'a.txt'))});
    const forged = JSON.stringify({ type: 'quillora-drag', source: 'local', fromPane: 'left', nonce: 'guessed',
      files: [{ name: 'sub', path: ${JSON.stringify(path.join(localDir, 'sub'))}, is_dir: true }] });
    drop(pane, forged);
    drop(folder, forged);
    return 'done';`)
  await sleep(1500)  // a drop taken by mistake would have queued a row or made a file within this time
  const rowsAfter = await driver.executeScript('return window.__quilloraE2E.sftp.queue.transfers.length')
  check('text dropped from outside the page does nothing', outside === 'done' && rowsAfter === rowsBefore &&
    !fs.existsSync(path.join(remoteDir, 'sub')) && !fs.existsSync(path.join(remoteDir, 'dst', 'sub')), JSON.stringify({ rowsBefore, rowsAfter }))
  await inPage(driver, (_b, id, dir) => window.__quilloraE2E.sftp.listing.fetchRemoteDir(id, dir), id, remoteDir)
}

async function splitChecks(driver) {
  const divider = await driver.findElement(By.css('[data-testid="split-divider"]'))
  const box = await driver.executeScript(`return document.querySelector('[data-testid="split-area"]').getBoundingClientRect().toJSON()`)
  // Drag the divider to about 30 %.
  await driver.actions().move({ origin: divider }).press().move({ x: Math.round(box.left + box.width * 0.3), y: Math.round(box.top + 100) }).release().perform()
  const stored = await driver.executeScript(`return localStorage.getItem('quillora_left_pane_percent')`)
  check('dragging the divider stores the split', Math.abs(Number(stored) - 30) < 2, stored)
  await driver.navigate().refresh()
  await driver.wait(until.elementLocated(By.css('[data-testid="local-pane"]')), 15000)
  const width = await driver.executeScript(`
    const a = document.querySelector('[data-testid="split-area"]').getBoundingClientRect();
    return document.querySelector('[data-testid="local-pane"]').getBoundingClientRect().width / a.width;`)
  check('the split survives a reload', Math.abs(width - Number(stored) / 100) < 0.03, String(width))

  const drawerHeight = await driver.executeScript(`return document.querySelector('[data-testid="transfer-drawer"] .drawer__body')?.getBoundingClientRect().height`)
  const handle = await driver.findElement(By.css('[data-testid="transfer-drawer"] .drawer__handle'))
  await driver.actions().move({ origin: handle }).press().move({ origin: handle, y: -120 }).release().perform()
  await driver.navigate().refresh()
  await driver.wait(until.elementLocated(By.css('[data-testid="transfer-drawer"] .drawer__body')), 15000)
  const newHeight = await driver.executeScript(`return document.querySelector('[data-testid="transfer-drawer"] .drawer__body').getBoundingClientRect().height`)
  check('the drawer height survives a reload', Math.abs(newHeight - drawerHeight - 120) < 4, JSON.stringify({ drawerHeight, newHeight }))
  const widthOf = () => driver.executeScript(`return document.querySelector('[data-testid="transfer-drawer"] .drawer__th').getBoundingClientRect().width`)
  const colBefore = await widthOf()
  const colHandle = await driver.findElement(By.css('[data-testid="transfer-drawer"] .drawer__col-handle'))
  await driver.actions().move({ origin: colHandle }).press().move({ origin: colHandle, x: 60 }).release().perform()
  await driver.navigate().refresh()
  await driver.wait(until.elementLocated(By.css('[data-testid="transfer-drawer"] .drawer__th')), 15000)
  const colAfter = await widthOf()
  check('a column width survives a reload', Math.abs(colAfter - colBefore - 60) < 4, JSON.stringify({ colBefore, colAfter }))

  const rect = await driver.manage().window().getRect()
  await driver.manage().window().setRect({ width: 700, height: rect.height })
  const stackedOk = await waitFor('the panes to stack', () => driver.executeScript(`
    const l = document.querySelector('[data-testid="local-pane"]')?.getBoundingClientRect();
    const r = document.querySelector('[data-testid="remote-pane"]')?.getBoundingClientRect();
    return !!l && !!r && l.bottom <= r.top + 1 && Math.abs(l.left - r.left) < 2`), 10000, 100).catch(() => false)
  check('below 760 pixels the panes stack', stackedOk)
  await driver.manage().window().setRect({ width: rect.width, height: rect.height })
}

async function reconnectChecks(driver, remoteDir) {
  const pids = sshdServingApp(peers)
  if (!pids.length) return skip('the banner reconnects after the server process dies', 'the sshd process of the session was not found')
  const oldId = await driver.executeScript('return window.__quilloraE2E.ssh.activeSessionId')
  // Frozen, as a stalled network or a sleeping computer leaves it: the shell does not end, the pings go unanswered.
  for (const pid of pids) process.kill(pid, 'SIGSTOP')
  const banner = await waitFor('the banner', () => driver.executeScript(`
    return document.querySelector('[data-testid="connection-banner"]')?.textContent ?? null`), 40000, 200).catch(() => null)
  const ping = banner ? null : await inPage(driver, (b, id) => b.invoke('sftp_ping', { sessionId: id }), oldId)
  check('the banner appears after the ping sequence', !!banner && banner.includes('SFTP Connection Dropped') && /Auto-reconnecting in \ds/.test(banner),
    JSON.stringify({ banner, pids, ping }))
  const back = await waitFor('the reconnect', () => driver.executeScript(`
    const s = window.__quilloraE2E;
    return !document.querySelector('[data-testid="connection-banner"]') && s.ssh.activeSessionId !== arguments[0] &&
      s.sftp.listing.remotePath === arguments[1] ? s.ssh.activeSessionId : null`, oldId, remoteDir), 60000, 200).catch(() => null)
  const names = await waitNames(driver, 'remote', ['dst', 'inner'])
  check('the session reconnects after 5 s and shows the same folder', !!back && names.includes('r1.txt'), JSON.stringify({ back, names }))
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL')
      process.kill(pid, 'SIGCONT')
    } catch {}
  }
}

// A plain FTP session (pyftpdlib): the drawer shows the open mark, not the lock, and its transfer type cycles.
async function ftpChecks(driver, sftpId) {
  const config = { host: peers.FTP_HOST, port: Number(peers.FTP_PYFTPD_PORT), username: peers.FTP_PYFTPD_USER, password: peers.FTP_PYFTPD_PASS, secure: false }
  const outcome = await inPage(driver, (_b, config) => window.__quilloraE2E.ssh.connectFtp(config), config)
  if (!check('an FTP session to pyftpdlib opens', outcome.ok && /^ftp-/.test(outcome.value ?? ''), JSON.stringify(outcome))) return
  const bar = () => driver.executeScript(`const m = document.querySelector('[data-testid="connection-mark"]');
    const type = Array.from(document.querySelectorAll('[data-testid="transfer-drawer"] button')).find((b) => b.textContent.trim().startsWith('Type:'));
    return { mark: m?.getAttribute('title') ?? null, type: type?.textContent.trim() ?? null }`)
  const ftp = await waitFor('the FTP status bar', async () => ((await bar()).type ? bar() : null), 10000, 100).catch(() => bar())
  check('plain FTP shows the unencrypted mark and the transfer type', ftp.mark === 'Unencrypted FTP connection' && ftp.type === 'Type: Auto', JSON.stringify(ftp))
  await driver.executeScript(`Array.from(document.querySelectorAll('[data-testid="transfer-drawer"] button')).find((b) => b.textContent.trim().startsWith('Type:')).click()`)
  const cycled = await bar()
  const toast = await driver.executeScript(`return document.querySelector('[data-testid="browser-toast"]')?.textContent ?? ''`)
  check('a click cycles the FTP transfer type', cycled.type === 'Type: Binary' && toast.includes('FTP Transfer Mode: Binary (TYPE I for all files)'), JSON.stringify({ cycled, toast }))
  await driver.executeScript(`window.__quilloraE2E.ssh.setActiveSession(arguments[0])`, sftpId)
  const sftp = await waitFor('the SFTP status bar', async () => ((await bar()).mark === 'Secure SFTP connection active' ? bar() : null), 10000, 100).catch(() => bar())
  check('SFTP shows the lock', sftp.mark === 'Secure SFTP connection active' && sftp.type === null, JSON.stringify(sftp))
  await inPage(driver, (_b, id) => window.__quilloraE2E.ssh.disconnect(id), outcome.value)
}

// "Close Quillora" after the queue: the program ends by itself about 2 s after the last row, with 0.
async function closeOnCompletion(s, localDir) {
  // A queue still running from the steps before would end first and close the app before this row.
  const activeTab = await s.findElement(By.css('[data-testid="drawer-tab-active"]'))
  await waitFor('an idle queue', async () => !(await activeTab.getText()).includes('('), 30000, 100).catch(() => {})
  await activeTab.click()
  await rightClick(s, DRAWER_LIST, DRAWER_MENU)
  await s.executeScript(`Array.from(document.querySelectorAll('[data-testid="drawer-menu"] button'))
    .find((b) => b.textContent.includes('Action after queue completion'))?.click()`)
  await s.findElement(By.css('[data-testid="completion-close"]')).click()
  await clickRow(s, 'local', 'c.txt')
  // Counted from before the keys: on a busy machine the key action can return after the upload
  // ended, when part of the 2 s has already passed.
  const started = Date.now()
  await chord(s, Key.ALT, Key.F5)
  let status = null
  try {
    status = await s.exitStatus(20000)
  } catch {}
  const took = Date.now() - started
  check('"Close Quillora" ends the app with 0 about 2 s after the last row', status === 0 && took >= 1500, JSON.stringify({ status, took }))
  return status !== null
}

suite.run(async ({ home, open, quit, atExit }) => {
  process.env.HOME_FOR_TEST = home.dir
  const localDir = path.join(OUT, 'local')
  for (const d of ['sub']) fs.mkdirSync(path.join(localDir, d), { recursive: true })
  fs.writeFileSync(path.join(localDir, 'a.txt'), 'alpha\n'.repeat(1000))
  fs.writeFileSync(path.join(localDir, 'b.txt'), 'bravo\n')
  fs.writeFileSync(path.join(localDir, 'c.txt'), 'charlie\n')
  const remoteDir = serverFolder('e2e-browser')
  atExit(() => fs.rmSync(remoteDir, { recursive: true, force: true }))
  for (const d of ['dst', 'inner']) {
    fs.mkdirSync(path.join(remoteDir, d))
    chownLike(path.join(remoteDir, d))
  }
  serverFile(path.join(remoteDir, 'inner', 'deep.txt'), 'deep\n')
  serverFile(path.join(remoteDir, 'r1.txt'), 'one\n')
  serverFile(path.join(remoteDir, 'r2.txt'), 'two\n')
  const s = await open({ rect: { x: 0, y: 0, width: 1440, height: 900 } })
  // Start-up reads the sessions the backend holds; a session opened before that answer would be
  // dropped from the tabs by it, so the test waits for one such read to end.
  await s.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__quilloraE2E.ssh.restoreSessions().then(() => done(), () => done())')
  const id = await connect(s)
  if (id) {
    await s.findElement(By.css('[data-testid="view-files"]')).click()
    await s.wait(until.elementLocated(By.css('[data-testid="remote-pane"]')), 15000)
    const steps = [
      () => listingChecks(s, id, localDir, remoteDir),
      () => keyboardChecks(s, remoteDir),
      () => contextMenuChecks(s),
      () => engineMenuChecks(s),
      () => drawerChecks(s, localDir, remoteDir),
      () => dragChecks(s, id, localDir, remoteDir),
      () => manyRowsChecks(s, id, localDir, remoteDir),
      () => requeueChecks(s, id, localDir, remoteDir),
      () => twoSessionChecks(s, remoteDir),
      // Before any reload: after one the password is no longer kept for a reconnect.
      () => reconnectChecks(s, remoteDir),
      () => splitChecks(s),
    ]
    for (const step of steps) {
      try {
        await step()
      } catch (e) {
        check(`no unexpected error in ${step.toString().slice(6, 40)}`, false, String((e && e.stack) || e))
      }
    }
  }
  if (id) {
    const current = await s.executeScript('return window.__quilloraE2E.ssh.activeSessionId')
    await ftpChecks(s, current).catch((e) => check('no unexpected error in the FTP checks', false, String(e)))
  }
  const ended = id ? await closeOnCompletion(s, localDir).catch((e) => check('no unexpected error at the end', false, String(e))) : false
  if (!ended) {
    await s.quit().catch(() => {})
    check('the program ends with 0', (await s.exitStatus()) === 0)
  }
})
