// End-to-end checks of the settings dialog in the real window: the keys that open and close it,
// settings changed with the pointer and keyboard (theme, row density, ignore filter, a recorded
// shortcut that then works), all of them kept after the page reloads and after a restart, and an
// update offered by the test HTTPS server: the badge, the download's progress and its cancel; and an
// encrypted backup taken and restored through the dialog, whose saved password then logs in.
// usage: node settings.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { By, inPage, onElement, painted, sleep, until, waitFor } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-settings-out', { peers: true })
const { out: OUT, check, peers } = suite

const CTRL = '\uE009'
const SHIFT = '\uE008'
const ALT = '\uE00A'
const ESCAPE = '\uE00C'
const ENTER = '\uE007'
const PATTERN = 'e2e-cache-dir'
const $ = (testid) => By.css(`[data-testid="${testid}"]`)
const shown = async (driver, testid) => (await driver.findElements($(testid))).length > 0

async function pageReady(driver) {
  await driver.wait(until.elementLocated($('home')), 15000)
  await waitFor('the shell to start', () => driver.executeScript('return !!window.__quilloraE2E'), 10000)
}

const click = (driver, testid) => onElement(driver, $(testid), (el) => el.click())

const chord = (driver, mods, key) => {
  let a = driver.actions()
  for (const m of mods) a = a.keyDown(m)
  a = a.sendKeys(key)
  for (const m of [...mods].reverse()) a = a.keyUp(m)
  return a.perform()
}

const dialogOpen = (driver) => shown(driver, 'settings-dialog')
const waitDialog = (driver, open) => waitFor(`the settings dialog to ${open ? 'open' : 'close'}`, async () => (await dialogOpen(driver)) === open, 5000)
const currentTab = (driver) => driver.executeScript("return document.querySelector('.settings-body')?.dataset.tab ?? null")
const bgApp = (driver) => driver.executeScript("return document.documentElement.style.getPropertyValue('--color-bg-app')")
const frontLayer = (driver) => driver.executeScript(
  "return document.querySelector('[data-testid=\"layer-files\"]').classList.contains('app-layer--front') ? 'sftp' : 'terminal'")
const stored = (driver) => driver.executeScript(`
  const s = window.__quilloraE2E.settings;
  return { density: s.browserRowDensity, toggleView: s.keymaps.toggleView, filter: s.enableTransferIgnoreFilter,
           patterns: [...s.transferIgnorePatterns], theme: window.__quilloraE2E.theme.currentThemeId };`)

async function openAndClose(driver) {
  await chord(driver, [CTRL, SHIFT], 'p')
  await waitDialog(driver, true)
  check('Ctrl+Shift+P opens the settings on the Keymap tab', (await currentTab(driver)) === 'keymap', await currentTab(driver))
  await sleep(200)  // a second press within 150 ms counts as a key repeat
  await chord(driver, [CTRL, SHIFT], 'p')
  check('Ctrl+Shift+P again closes it', await waitDialog(driver, false).then(() => true, () => false))
  await click(driver, 'open-settings')
  await waitDialog(driver, true)
  check('the header button opens it on the tab last used', (await currentTab(driver)) === 'keymap', await currentTab(driver))
  await driver.actions().sendKeys(ESCAPE).perform()
  check('Escape closes it', await waitDialog(driver, false).then(() => true, () => false))
}

// Every tab of the strip lies in view, where a pointer can press it, at every interface text size
// the settings offer; a press on it shows its page.
async function tabsReachableChecks(driver) {
  const ids = await driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid^="settings-tab-"]'), (e) => e.dataset.testid.slice(13))`)
  const hidden = []
  for (let size = 11; size <= 18; size++) {
    await driver.executeScript('window.__quilloraE2E.settings.uiFontSize = arguments[0]', size)
    await painted(driver)
    const out = await driver.executeScript(`
      const strip = document.querySelector('[data-testid="settings-tabs"]').getBoundingClientRect();
      return Array.from(document.querySelectorAll('[data-testid^="settings-tab-"]')).filter((tab) => {
        const r = tab.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const inside = r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5 && r.top >= strip.top - 0.5 && r.bottom <= strip.bottom + 0.5;
        return !inside || !hit || !tab.contains(hit);
      }).map((tab) => tab.dataset.testid.slice(13));`)
    for (const id of out) hidden.push(`${id} at ${size}px`)
  }
  const last = ids[ids.length - 1]
  await onElement(driver, $(`settings-tab-${last}`), (el) => el.click())
  check('every settings tab is in view and can be pressed at every text size, the largest included',
    ids.length === 8 && hidden.length === 0 && (await currentTab(driver)) === last, JSON.stringify({ ids, hidden, tab: await currentTab(driver) }))
  await driver.executeScript('window.__quilloraE2E.settings.uiFontSize = 13')
}

async function changeSettings(driver) {
  await click(driver, 'open-settings')
  await waitDialog(driver, true)

  await click(driver, 'settings-tab-themes')
  await onElement(driver, By.css('[data-theme-id="nord"]'), (el) => el.click())
  check('a theme card applies its colours', (await bgApp(driver)) === '#2e3440', await bgApp(driver))

  await click(driver, 'settings-tab-appearance')
  await click(driver, 'density-relaxed')

  await click(driver, 'settings-tab-transfers')
  await click(driver, 'ignore-toggle')
  await onElement(driver, $('ignore-input'), async (field) => {
    await field.click()
    await field.sendKeys(PATTERN, ENTER)
  })
  await waitFor('the new pattern chip', async () => (await driver.findElements(By.css(`[data-pattern="${PATTERN}"]`))).length > 0, 5000)
    .catch(() => {})
  check('a typed pattern is added with Enter', (await driver.findElements(By.css(`[data-pattern="${PATTERN}"]`))).length === 1)

  await click(driver, 'settings-tab-keymap')
  await onElement(driver, By.css('[data-action="toggleView"] [data-testid="keymap-edit"]'), (el) => el.click())
  await driver.wait(until.elementLocated($('keymap-recording')), 5000)
  await chord(driver, [ALT], 'y')
  await waitFor('the recorded shortcut', async () => (await stored(driver)).toggleView === 'Alt+Y', 5000).catch(() => {})
  const keys = await onElement(driver, By.css('[data-action="toggleView"] [data-testid="keymap-shortcut"]'), (el) => el.getText())
  check('a shortcut is recorded from the keyboard', (await stored(driver)).toggleView === 'Alt+Y' && keys.replace(/\s+/g, ' ') === 'Alt + Y', keys)

  // Escape while recording ends only the recording.
  await onElement(driver, By.css('[data-action="refresh"] [data-testid="keymap-edit"]'), (el) => el.click())
  await driver.actions().sendKeys(ESCAPE).perform()
  await waitFor('the recording to end', async () => !(await shown(driver, 'keymap-recording')), 5000).catch(() => {})
  check('Escape while recording keeps the dialog open', (await dialogOpen(driver)) && !(await shown(driver, 'keymap-recording')))
  await click(driver, 'settings-done')
  await waitDialog(driver, false)

  const before = await frontLayer(driver)
  await chord(driver, [ALT], 'y')
  await waitFor('the view to toggle', async () => (await frontLayer(driver)) !== before, 3000).catch(() => {})
  check('the recorded shortcut works', (await frontLayer(driver)) !== before, `${before} -> ${await frontLayer(driver)}`)
}

async function keptChecks(driver, when) {
  const s = await stored(driver)
  check(`the settings are kept ${when}`, s.theme === 'nord' && s.density === 'relaxed' && s.toggleView === 'Alt+Y' && s.filter === true &&
    s.patterns.includes(PATTERN), JSON.stringify(s))
  check(`the theme is applied ${when}`, (await bgApp(driver)) === '#2e3440', await bgApp(driver))
  await click(driver, 'open-settings')
  await waitDialog(driver, true)
  await click(driver, 'settings-tab-transfers')
  const chip = await onElement(driver, $('ignore-chip'), (el) => el.getText())
  check(`the dialog shows the kept filter ${when}`, chip === 'Active' &&
    (await driver.findElements(By.css(`[data-pattern="${PATTERN}"]`))).length === 1, chip)
  await click(driver, 'settings-tab-appearance')
  const relaxed = await onElement(driver, $('density-relaxed'), (el) => el.getAttribute('class'))
  check(`the dialog shows the kept density ${when}`, relaxed.includes('btn-flat-choice--active'), relaxed)
  await click(driver, 'settings-done')
  await waitDialog(driver, false)
}

// Typing as a user does: select what the field holds, then type over it.
const type = (driver, testid, text) => onElement(driver, $(testid), async (field) => {
  await field.click()
  await driver.executeScript('arguments[0].select()', field)
  await field.sendKeys(String(text))
})
const answerDialogs = (driver, file) => inPage(driver, (b, path) => b.invoke('test_answer_file_dialogs', { path }), file)
const profiles = async (driver) => (await inPage(driver, (b) => b.invoke('keychain_list_profiles'))).value ?? []

async function saveProfile(driver, profile) {
  if (!(await shown(driver, 'connection-manager'))) await click(driver, 'open-connection-manager')
  await click(driver, 'tab-add')
  await type(driver, 'form-name', profile.name)
  await type(driver, 'form-host', profile.host)
  await type(driver, 'form-port', profile.port)
  await type(driver, 'form-username', profile.username)
  if (profile.password) await type(driver, 'form-password', profile.password)
  else await onElement(driver, By.css('[data-testid="form-auth"] option[value="Agent"]'), (el) => el.click())
  await click(driver, 'form-save')
}

async function backupRoundTrip(driver, peers) {
  const MASTER = 'master-pw-7'
  const BACKUP = 'backup-pw-7'
  const file = path.join(OUT, 'backup.quillora.json')
  const ssh = { host: peers.SSH_HOST, port: peers.SSH_PORT, username: peers.SSH_USER }
  await saveProfile(driver, { ...ssh, name: 'with-password', password: peers.SSH_PASS })
  await driver.wait(until.elementLocated($('master-password-dialog')), 10000)
  await sleep(200)  // the dialog selects its field again 100 ms after it opens, which would eat typed keys
  await type(driver, 'master-password', MASTER)
  await type(driver, 'master-confirm', MASTER)
  await click(driver, 'master-submit')
  await waitFor('the first profile', async () => (await profiles(driver)).length === 1, 10000)
  await saveProfile(driver, { ...ssh, name: 'with-agent' })
  await waitFor('the second profile', async () => (await profiles(driver)).length === 2, 10000)
  await driver.actions().sendKeys(ESCAPE).perform()

  await click(driver, 'open-settings')
  await waitDialog(driver, true)
  await click(driver, 'settings-tab-security')
  await click(driver, 'backup-export')
  await type(driver, 'backup-password', BACKUP)
  await type(driver, 'backup-confirm', BACKUP)
  await answerDialogs(driver, file)
  await click(driver, 'backup-save')
  const exported = await waitFor('the export message', () => textOf(driver, 'backup-message-text').catch(() => null), 20000).catch(() => '')
  const backup = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : ''
  check('an encrypted backup is saved where the dialog says', exported === 'Exported 2 profiles and 1 vault credential.' &&
    backup.includes('"quillora-encrypted-backup"') && !backup.includes(peers.SSH_PASS), exported)

  // Everything goes: the profiles and the vault.
  for (const p of await profiles(driver)) await inPage(driver, (b, id) => b.invoke('keychain_delete_profile', { id }), p.id)
  await click(driver, 'vault-reset')
  await click(driver, 'vault-reset-yes')
  await waitFor('the vault to go', async () => (await textOf(driver, 'vault-state')) === 'Not Configured', 5000).catch(() => {})

  await click(driver, 'backup-import')
  await driver.wait(until.elementLocated($('backup-import-form')), 10000)
  await type(driver, 'backup-import-password', BACKUP)
  await click(driver, 'backup-replace')
  await click(driver, 'backup-restore')
  const restored = await waitFor('the restore message', () => textOf(driver, 'backup-message-text').catch(() => null), 20000).catch(() => '')
  const names = (await profiles(driver)).map((p) => p.name).sort()
  check('the backup restores both profiles and the saved password', restored === 'Restored 2 profiles and 1 vault credential.' &&
    names.join() === 'with-agent,with-password', `${restored} ${names}`)
  await answerDialogs(driver, '')
  await click(driver, 'settings-done')
  await waitDialog(driver, false)

  // The restored password logs in, from the vault the backup made.
  if (!(await shown(driver, 'connection-manager'))) await click(driver, 'open-connection-manager')
  const row = await onElement(driver, By.xpath(
    '//div[contains(@class,"profile-row")][.//span[contains(@class,"profile-row__name") and normalize-space(text())="with-password"]]'), (el) => el)
  await row.findElement($('profile-connect')).click()
  await driver.wait(until.elementLocated($('host-key-dialog')), 15000).then(() => click(driver, 'host-key-accept'), () => {})
  const connected = await waitFor('the session', () => driver.executeScript(
    "return window.__quilloraE2E.ssh.sessions.some((s) => s.status === 'connected')"), 20000).catch(() => false)
  check('the restored saved password connects to sshd', connected && !(await shown(driver, 'password-prompt')))
  await click(driver, 'disconnect-active').catch(() => {})
}

const textOf = (driver, testid) => onElement(driver, $(testid), (el) => el.getText())

// The test server offers 1.0.6; its package trickles in, so the download can be watched and cancelled.
async function updateChecks(driver, peers) {
  const scope = `e2e-settings-${process.pid}-${Date.now()}`
  const root = path.join(peers.HTTPS_ROOT, scope)
  const base = `https://127.0.0.1:${peers.HTTPS_PORT}/${scope}`
  try {
    const version = (await inPage(driver, (b) => b.getVersion())).value
    const reply = (name, answer) => {
      fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true })
      fs.writeFileSync(path.join(root, `${name}.reply`), JSON.stringify(answer))
    }
    const packageFile = path.join(root, 'package.bin')
    fs.mkdirSync(root, { recursive: true })
    fs.writeFileSync(packageFile, crypto.randomBytes(4 << 20))
    reply(`update/linux/x86_64/${version}`, { status: 200, body: JSON.stringify({ version: 'v1.0.6', url: `${base}/Quillora-Linux-v1.0.6.tar.gz`, notes: 'Test release' }) })
    reply('Quillora-Linux-v1.0.6.tar.gz', { status: 200, body_file: packageFile, chunk: 32768, pause: 0.1 })
    await inPage(driver, (b, endpoint) => b.invoke('test_set_update_source', { endpoint, allowedHost: '127.0.0.1' }), `${base}/update`)
    await inPage(driver, (b) => b.listen('app:update-progress', (e) => (window.__updatePhases ??= []).push(e.payload.phase)))

    await click(driver, 'open-settings')
    await waitDialog(driver, true)
    await click(driver, 'settings-tab-about')
    await click(driver, 'update-check')
    const offer = await textOf(driver, 'update-offer')
    check('a manual check shows the offered version', offer.includes('Quillora v1.0.6 is ready to install') && offer.includes('Test release'), offer)
    check('the header announces it', (await textOf(driver, 'header-update-open')) === 'Update v1.0.6')
    check('the About tab carries its dot', await shown(driver, 'about-update-dot'))

    await click(driver, 'update-download')
    const progress = await waitFor('download progress', async () => {
      const text = await textOf(driver, 'update-progress').catch(() => '')
      const percent = Number(/Downloading \((\d+)%\)/.exec(text)?.[1] ?? 0)
      return percent > 0 ? text : null
    }, 15000).catch(() => '')
    check('the download shows its progress and sizes', /Downloading \(\d+%\)/.test(progress) && progress.includes(' / 4.0 MB'), progress)
    await click(driver, 'update-cancel')
    const ended = await waitFor('the cancelled event', () => driver.executeScript('return (window.__updatePhases ?? []).includes("cancelled")'), 5000)
      .catch(() => false)
    await waitFor('the download button back', async () => !(await shown(driver, 'update-progress')) && (await shown(driver, 'update-download')), 5000)
      .catch(() => {})
    check('Cancel stops the download with no error', ended && !(await shown(driver, 'update-progress')) && !(await shown(driver, 'update-error')) &&
      (await shown(driver, 'update-download')))
    await click(driver, 'settings-done')
    await waitDialog(driver, false)
  } finally {
    fs.rmSync(root, { recursive: true, force: true })
  }
}

// The updater's private folder goes below a runtime folder of this run's own.
const runtimeDir = (home) => path.join(home.dir, 'runtime')

suite.run(async ({ home, open }) => {
  fs.mkdirSync(runtimeDir(home), { mode: 0o700 })
  let s = await open()
  await pageReady(s)
  await openAndClose(s)
  await click(s, 'open-settings')
  await waitDialog(s, true)
  await tabsReachableChecks(s)
  await click(s, 'settings-done')
  await waitDialog(s, false)
  await changeSettings(s)
  await s.navigate().refresh()
  await pageReady(s)
  await keptChecks(s, 'after a reload')
  await s.quit()
  await s.exitStatus()

  s = await open()
  await pageReady(s)
  await keptChecks(s, 'after a restart')
  await backupRoundTrip(s, peers)
  await updateChecks(s, peers)
  await s.quit()
}, { windowManager: false, env: (home) => ({ SSL_CERT_FILE: peers.HTTPS_CA, XDG_RUNTIME_DIR: runtimeDir(home) }) })
