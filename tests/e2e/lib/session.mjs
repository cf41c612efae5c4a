// Starts WebKitWebDriver and app sessions for end-to-end tests of the real window.
// The app is started through a small wrapper so its exit status can be read afterwards.
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui')
const require = createRequire(path.join(uiDir, 'package.json'))
export const { Builder, By, Key, until } = require('selenium-webdriver')

const SCRIPT_LIMIT_MS = 2 * 60 * 1000

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const X11 = path.join(path.dirname(fileURLToPath(import.meta.url)), 'x11.py')
/** The X server seen from outside the app: one x11.py command, its output trimmed. */
export const x11 = (...args) => execFileSync('/usr/bin/python3', [X11, ...args.map(String)], { encoding: 'utf8' }).trim()

// A PNG of the window (or of one element in it) as the X server shows it. Read from the screen
// rather than asked of the engine, which cannot paint a snapshot when it draws without its GL
// compositor (as it does on machines without a GPU).
export async function screenshot(driver, element = null) {
  const win = await driver.manage().window().getRect()
  const area = element ? await element.getRect() : { x: 0, y: 0, width: win.width, height: win.height }
  const box = [win.x + area.x, win.y + area.y, area.width, area.height].map((v) => String(Math.round(v)))
  const file = path.join(fs.mkdtempSync('/tmp/quillora-shot-'), 'shot.png')
  const done = spawnSync('python3', [X11, 'shot', file, ...box], { encoding: 'utf8' })
  if (done.status !== 0) throw new Error(`screenshot failed: ${done.stderr || done.stdout}`)
  const png = fs.readFileSync(file)
  fs.rmSync(path.dirname(file), { recursive: true, force: true })
  return png
}

export async function waitFor(what, test, ms = 10000, step = 50) {
  const end = Date.now() + ms
  for (;;) {
    const value = await test()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(step)
  }
}

/** Two animation frames: the page has handled what came before and drawn the result. */
export const painted = (driver) => driver.executeAsyncScript(
  'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()))')

/**
 * Finds what `locator` names and hands it to use(element); a re-render that replaces the element
 * between finding and using it (a stale element) has it found again, within `ms`.
 */
export async function onElement(driver, locator, use, ms = 10000) {
  const end = Date.now() + ms
  for (;;) {
    try {
      await driver.wait(until.elementLocated(locator), Math.max(end - Date.now(), 1000))
      return await use(await driver.findElement(locator))
    } catch (e) {
      if (e?.name !== 'StaleElementReferenceError' || Date.now() > end) throw e
    }
  }
}

/**
 * With the button held at `at`: waits until `arrived()` (the window followed the pointer), moving
 * the pointer a pixel away and back between looks so a window manager that took the pointer only
 * now sees it move. Answers whether it arrived.
 */
export const holdUntil = (at, arrived, ms = 10000) => waitFor('the window to follow the pointer', async () => {
  if (await arrived()) return true
  x11('move', at.x - 1, at.y - 1)
  x11('move', at.x, at.y)
  return false
}, ms, 100).catch(() => false)

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

function which(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).stdout.trim() || null
}

/** A private home for the app: data (logs, web storage), cache and config folders. */
export function makeHome(out) {
  const home = path.join(out, 'home')
  fs.rmSync(home, { recursive: true, force: true })
  for (const d of ['data', 'cache', 'config']) fs.mkdirSync(path.join(home, d), { recursive: true })
  return {
    dir: home,
    env: {
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
    },
    logFile: path.join(home, 'data', 'com.quillora.desktop', 'logs', 'quillora.log'),
  }
}

/** A window manager, when one is installed: maximise and minimise need it. */
export async function startWindowManager(out) {
  const openbox = which('openbox')
  if (!openbox) return null
  const log = fs.openSync(path.join(out, 'openbox.log'), 'w')
  const wm = spawn(openbox, ['--sm-disable'], { stdio: ['ignore', log, log] })
  const gone = () => wm.exitCode !== null || wm.signalCode !== null
  await waitFor('the window manager', () => gone() || x11('wm') === '1', 15000, 50).catch(() => {})
  return gone() ? null : wm  // it gives up without a theme
}

export class Driver {
  static async start(out, env) {
    const port = await freePort()
    const log = fs.openSync(path.join(out, 'driver.log'), 'a')
    // The app inherits the driver's environment and output.
    const proc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
      stdio: ['ignore', log, log],
      env: { ...process.env, ...env },
    })
    const url = `http://127.0.0.1:${port}`
    await waitFor('WebKitWebDriver', async () => {
      try {
        const status = await (await fetch(url + '/status')).json()
        return status.value && status.value.ready
      } catch {
        return false
      }
    })
    return new Driver(proc, url, out)
  }

  constructor(proc, url, out) {
    this.proc = proc
    this.url = url
    this.out = out
    this.sessions = 0
  }

  /** A session on a freshly started app; `status()` reads its exit status once it ended. */
  async session(app) {
    const n = ++this.sessions
    const statusFile = path.join(this.out, `exit-status-${n}`)
    fs.rmSync(statusFile, { force: true })
    const wrapper = path.join(this.out, `app-${n}.sh`)
    // QUILLORA_E2E_WRAP runs the app under a tool, e.g. "gdb -q -batch -ex run -ex bt --args".
    const prefix = process.env.QUILLORA_E2E_WRAP ? process.env.QUILLORA_E2E_WRAP + ' ' : ''
    fs.writeFileSync(wrapper, `#!/bin/sh\n${prefix}"${app}" "$@"\necho $? > "${statusFile}"\n`, { mode: 0o755 })
    const caps = {
      browserName: 'quillora',
      'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation'] },
    }
    const driver = await new Builder().usingServer(this.url).withCapabilities(caps).build()
    // A page call ends when its work does; a loaded machine makes it slow, not wrong. The CTest
    // timeout is what ends a call that never answers.
    await driver.manage().setTimeouts({ script: SCRIPT_LIMIT_MS })
    driver.ended = () => fs.existsSync(statusFile) && fs.readFileSync(statusFile, 'utf8').trim() !== ''
    driver.exitStatus = async (ms = 10000) => {
      await waitFor('the app to end', driver.ended, ms)
      return Number(fs.readFileSync(statusFile, 'utf8').trim())
    }
    return driver
  }

  async stop() {
    this.proc.kill('SIGTERM')
    await new Promise((r) => (this.proc.exitCode !== null || this.proc.signalCode !== null ? r() : this.proc.once('exit', r)))
  }
}

/**
 * Runs fn(bridge, ...args) in the page with the page's own bridge module and answers
 * {ok, value} or {ok: false, error}; a rejection that is a plain string stays a string.
 */
export async function inPage(driver, fn, ...args) {
  const script = `
    const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
    const link = document.querySelector('link[href*="/bridge-api-"]');
    const fn = ${fn.toString()};
    import(link.href)
      .then((bridge) => fn(bridge, ...args))
      .then((value) => done({ ok: true, value }),
            (e) => done({ ok: false, error: typeof e === 'string' ? e : 'not a string: ' + String(e && e.message || e), type: typeof e }));`
  return driver.executeAsyncScript(script, ...args)
}

// The peers' KEY=VALUE file named by QUILLORA_PEERS_ENV.
export function readPeers() {
  return Object.fromEntries(
    fs.readFileSync(process.env.QUILLORA_PEERS_ENV ?? '', 'utf8').split('\n')
      .filter((line) => line.includes('='))
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  )
}

/**
 * Opens an SSH session to the test sshd through the session store, as the connection manager
 * does (the password kept for a reconnect), answering a new host key's question with yes.
 * Answers {ok, value: session id} or {ok: false, error}.
 */
export async function connectThroughStore(driver, peers) {
  const config = { host: peers.SSH_HOST, port: Number(peers.SSH_PORT), username: peers.SSH_USER, auth: { type: 'Password', value: peers.SSH_PASS } }
  return inPage(driver, async (b, config) => {
    const unlisten = await b.listen('ssh:host_key_prompt', (e) => b.invoke('ssh_host_key_respond', { requestId: e.payload.request_id, accept: true }))
    try {
      return await window.__quilloraE2E.ssh.connect(config)
    } finally {
      unlisten()
    }
  }, config)
}

/** The sshd processes serving the app's connections to the test sshd (not its listener). */
export function sshdServingApp(peers) {
  const out = spawnSync('ss', ['-tnpH', 'state', 'established'], { encoding: 'utf8' }).stdout ?? ''
  const lines = out.split('\n')
  const ours = lines.filter((l) => l.includes(`127.0.0.1:${peers.SSH_PORT}`) && /quillora/.test(l))
  const ports = ours.map((l) => l.trim().split(/\s+/)[2]?.split(':').pop()).filter(Boolean)
  const pids = new Set()
  for (const l of lines) {
    const [, , local, peer] = l.trim().split(/\s+/)
    if (local === `127.0.0.1:${peers.SSH_PORT}` && ports.includes(peer?.split(':').pop()) && /sshd/.test(l)) {
      for (const m of l.matchAll(/pid=(\d+)/g)) pids.add(Number(m[1]))
    }
  }
  return [...pids]
}
