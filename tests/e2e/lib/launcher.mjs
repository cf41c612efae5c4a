// What every end-to-end suite shares around its checks: the command line (--app, --out, the output
// folder made empty), the peers' env, the PASS/FAIL/SKIP tally, a private home for the app, the
// window manager, WebKitWebDriver and the app sessions, and the tear-down that ends all of them
// whatever the checks did.
//
//   const suite = e2eSuite('e2e-foo-out', { peers: true })
//   const { out: OUT, check, skip, peers } = suite
//   suite.run(async ({ home, open, quit, atExit }) => {
//     const s = await open()           // a fresh app, its page shown
//     ...
//     await quit(s)                    // ends it: "the program ends with 0"
//   }, { windowManager: true, env: (home) => ({ EXTRA: '1' }) })
import fs from 'node:fs'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { By, Driver, makeHome, readPeers, screenshot, startWindowManager, until } from './session.mjs'

// Generous: a loaded machine starts the app and its web process slowly.
const PAGE_READY_MS = 30000
// A session that never ends in the tear-down is left to the driver's own end.
const QUIT_LIMIT_MS = 30000

export function e2eSuite(defaultOut, { peers: needsPeers = false } = {}) {
  const { values } = parseArgs({ options: { app: { type: 'string' }, out: { type: 'string' } } })
  const app = path.resolve(values.app)
  const out = path.resolve(values.out ?? defaultOut)
  fs.rmSync(out, { recursive: true, force: true })
  fs.mkdirSync(out, { recursive: true })
  const tally = { passed: 0, failed: 0, skipped: 0 }
  const check = (name, ok, detail = '') => {
    ok ? tally.passed++ : tally.failed++
    console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail && !ok ? ': ' + detail : ''}`)
    return ok
  }
  const skip = (name, why) => {
    tally.skipped++
    console.log(`SKIP ${name}: ${why}`)
  }

  /**
   * Runs body({ home, wm, open, quit, atExit }) and then ends what it started and prints the tally.
   * `windowManager` starts openbox first (maximise and minimise need one); `env` adds to the app's
   * environment, an object or a function of the home, read when the first session opens.
   */
  async function run(body, { windowManager = true, env = {} } = {}) {
    const home = makeHome(out)
    const sessions = []
    const cleanups = []
    let wm = null
    let driver = null
    const open = async ({ rect } = {}) => {
      driver ??= await Driver.start(out, { ...home.env, ...(typeof env === 'function' ? env(home) : env) })
      const s = await driver.session(app)
      sessions.push(s)
      if (rect) await s.manage().window().setRect(rect)
      await s.wait(until.elementLocated(By.css('[data-testid="home"]')), PAGE_READY_MS)
      return s
    }
    const quit = async (s, name = 'the program ends with 0') => {
      await s.quit()
      return check(name, (await s.exitStatus()) === 0)
    }
    try {
      if (windowManager) wm = await startWindowManager(out)
      await body({ home, wm, open, quit, atExit: (fn) => cleanups.unshift(fn) })
    } catch (e) {
      check('no unexpected error', false, String((e && e.stack) || e))
    }
    try {
      // A check that threw may leave its app running: end it before its driver.
      for (const s of sessions.filter((s) => !s.ended())) {
        await Promise.race([s.quit().catch(() => {}), new Promise((r) => setTimeout(r, QUIT_LIMIT_MS).unref())])
      }
      if (driver) await driver.stop()
      if (wm) wm.kill('SIGTERM')
      for (const fn of cleanups) await fn()
    } catch (e) {
      check('no unexpected error in the tear-down', false, String((e && e.stack) || e))
    }
    console.log(`${tally.passed} passed, ${tally.failed} failed, ${tally.skipped} skipped`)
    process.exit(tally.failed ? 1 : 0)
  }

  /** A PNG of the window saved into the output folder under `name`, checked to be one. */
  const saveScreenshot = async (driver, name) => {
    const shot = await screenshot(driver)
    const file = path.join(out, name)
    fs.writeFileSync(file, shot)
    check(`a screenshot is saved (${name})`, shot.subarray(1, 4).toString() === 'PNG', file)
    console.log(`screenshot: ${file}`)
  }

  return { app, out, check, skip, peers: needsPeers ? readPeers() : null, saveScreenshot, run }
}
