// End-to-end checks of the settings dialog in the real window: the keys that open and close it,
// settings changed with the pointer and keyboard (theme, row density, ignore filter, a recorded
// shortcut that then works) and all of them kept after the page reloads and after a restart.
// usage: node settings.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run)
import { By, Driver, makeHome, sleep, until, waitFor, e2eRun } from './lib/session.mjs'

const { app: APP, out: OUT, check, finish } = e2eRun('e2e-settings-out')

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

// A re-render may replace the element between finding and using it: find it again.
async function onElement(driver, locator, use) {
  for (let attempt = 0; ; attempt++) {
    try {
      await driver.wait(until.elementLocated(locator), 10000)
      return await use(await driver.findElement(locator))
    } catch (e) {
      if (e?.name !== 'StaleElementReferenceError' || attempt === 4) throw e
      await sleep(100)
    }
  }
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
  await sleep(200)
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

async function main() {
  const home = makeHome(OUT)
  const driver = await Driver.start(OUT, home.env)
  try {
    let s = await driver.session(APP)
    await pageReady(s)
    await openAndClose(s)
    await changeSettings(s)
    await s.navigate().refresh()
    await pageReady(s)
    await keptChecks(s, 'after a reload')
    await s.quit()
    await s.exitStatus()

    s = await driver.session(APP)
    await pageReady(s)
    await keptChecks(s, 'after a restart')
    await s.quit()
  } catch (e) {
    check('no unexpected error', false, String((e && e.stack) || e))
  } finally {
    await driver.stop()
  }
  finish()
}
main()
