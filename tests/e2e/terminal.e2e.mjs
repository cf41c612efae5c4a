// End-to-end checks of the terminal in the real window against the test sshd: connecting through
// the session store (answering the host-key question), typing, resizing, binary output, a page
// reload that keeps the session, and the shell's end closing its tab.
// usage: node terminal.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import { execFileSync } from 'node:child_process'
import { By, inPage, until, waitFor, x11 } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-terminal-out', { peers: true })
const { check, skip, peers, saveScreenshot } = suite

const TERMINAL = '[data-testid="ssh-terminal"]'

async function pageReady(driver) {
  await driver.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
}

/** The terminal's visible rows as the page shows them, trailing blanks dropped. */
function screen(driver) {
  return driver.executeScript(`
    const rows = document.querySelector('${TERMINAL} .xterm-rows');
    return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : [];`)
}

async function waitForRow(driver, what, test, ms = 15000) {
  try {
    return await waitFor(what, async () => (await screen(driver)).find(test), ms, 100)
  } catch {
    return undefined
  }
}

// Keys go to the widget's own input, as a person's typing would.
async function typeLine(driver, text) {
  await driver.executeScript(`document.querySelector('${TERMINAL} .xterm-helper-textarea').focus()`)
  await driver.actions().sendKeys(text + '\uE007').perform()
}

const ptySize = async (driver) => driver.executeScript(`
  const el = document.querySelector('${TERMINAL}');
  return el && el.dataset.cols ? { cols: Number(el.dataset.cols), rows: Number(el.dataset.rows) } : null;`)

async function connect(driver) {
  const config = {
    host: peers.SSH_HOST,
    port: Number(peers.SSH_PORT),
    username: peers.SSH_USER,
    auth: { type: 'Password', value: peers.SSH_PASS },
  }
  const outcome = await inPage(driver, async (b, config) => {
    const prompts = []
    const unlisten = await b.listen('ssh:host_key_prompt', (e) => {
      prompts.push(e.payload)
      b.invoke('ssh_host_key_respond', { requestId: e.payload.request_id, accept: true })
    })
    try {
      const id = await window.__quilloraE2E.ssh.connect(config)
      return { id, prompts, stored: sessionStorage.getItem('quillora_last_connect_configs') }
    } catch (e) {
      return { error: String(e && e.message || e), prompts }
    } finally {
      unlisten()
    }
  }, config)
  const v = outcome.value || {}
  check('connecting through the session store gives a session id', outcome.ok && /^[0-9a-f-]{36}$/.test(v.id ?? ''), JSON.stringify(outcome))
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', peers.SSH_HOST_KEY_PUB], { encoding: 'utf8' }).split(' ')[1]
  const prompt = (v.prompts || [])[0] || {}
  check('the host-key question names the new key, and the test answered it',
    v.prompts?.length === 1 && prompt.status === 'unknown' && prompt.fingerprint === fingerprint &&
    prompt.host === peers.SSH_HOST && prompt.port === Number(peers.SSH_PORT), JSON.stringify(v.prompts))
  check('session storage keeps the configuration without the password',
    typeof v.stored === 'string' && !v.stored.includes(peers.SSH_PASS) && JSON.parse(v.stored)[v.id]?.secretRemoved === true, v.stored)
  return v.id
}

async function terminalChecks(driver, id) {
  await driver.wait(until.elementLocated(By.css(`${TERMINAL}[data-session-id="${id}"]`)), 15000)
  const prompt = await waitForRow(driver, 'the shell prompt', (row) => /[$#] ?$/.test(row))
  check('the terminal shows the shell prompt', prompt !== undefined, JSON.stringify(await screen(driver)))

  await typeLine(driver, 'echo hi')
  check('typing `echo hi` shows "hi"', (await waitForRow(driver, 'hi', (row) => row === 'hi')) !== undefined, JSON.stringify(await screen(driver)))

  const before = await ptySize(driver)
  const rect = await driver.manage().window().getRect()
  await driver.manage().window().setRect({ width: rect.width - 300, height: rect.height - 200 })
  let after = null
  try {
    after = await waitFor('the terminal to follow the window', async () => {
      const size = await ptySize(driver)
      return size && before && size.cols < before.cols && size.rows < before.rows ? size : null
    }, 10000, 100)
  } catch {}
  check('the terminal follows a smaller window', after !== null, JSON.stringify({ before, after: await ptySize(driver) }))
  await typeLine(driver, 'stty size')
  const want = after ? `${after.rows} ${after.cols}` : '?'
  check('`stty size` matches the terminal after the window is resized',
    (await waitForRow(driver, 'stty size', (row) => row === want)) !== undefined, JSON.stringify({ want, screen: await screen(driver) }))
  await saveScreenshot(driver, 'terminal.png')

  // Random bytes without ESC, SI/SO and the lead byte of C1 controls: garbage, but nothing that may
  // switch the terminal's modes or character sets on purpose.
  await typeLine(driver, "head -c 65536 /dev/urandom | tr -d '\\033\\016\\017\\302'; echo; echo after-binary-$((6*7))")
  const afterBinary = await waitForRow(driver, 'after-binary-42', (row) => row === 'after-binary-42', 30000)
  check('binary output does not break the view', afterBinary !== undefined && (await screen(driver)).length === after?.rows,
    JSON.stringify(await screen(driver)))
  await typeLine(driver, 'clear; echo before-reload-$((1+1))')
  check('the shell answers after binary output', (await waitForRow(driver, 'before-reload-2', (row) => row === 'before-reload-2')) !== undefined)
}

// A press and release of button 1 in the middle of the element, through the X server.
async function pointerClick(driver, css) {
  const win = await driver.manage().window().getRect()
  const box = await driver.findElement(By.css(css)).getRect()
  x11('move', Math.round(win.x + box.x + box.width / 2), Math.round(win.y + box.y + box.height / 2))
  x11('down')
  x11('up')
}

// Keys typed after a click on a title-bar button, or after a dialog closed, without touching the
// terminal first: they reach the shell.
async function focusChecks(driver, wm) {
  const typed = async (word) => {
    await driver.actions().sendKeys(`echo ${word}-$((40+2))\uE007`).perform()
    return (await waitForRow(driver, word, (row) => row === `${word}-42`, 10000)) !== undefined
  }
  await typeLine(driver, 'clear')
  const steps = [['maximise', '[data-testid="window-maximize"]'], ['restore', '[data-testid="window-maximize"]']]
  if (!wm) skip('typing after maximise and restore', 'no window manager (openbox) installed')
  for (const [word, css] of wm ? steps : []) {
    await pointerClick(driver, css)
    const maximized = async () => (await inPage(driver, (b) => b.appWindow.isMaximized())).value
    await waitFor(`the window to ${word}`, async () => (await maximized()) === (word === 'maximise'), 10000, 100).catch(() => {})
    const focused = await driver.executeScript('return document.activeElement?.className || document.activeElement?.tagName')
    check(`typed keys reach the terminal after a click on ${word}`, (await maximized()) === (word === 'maximise') && await typed(word),
      JSON.stringify({ focused, screen: await screen(driver) }))
  }
  await pointerClick(driver, '[data-testid="open-settings"]')
  await driver.wait(until.elementLocated(By.css('[data-testid="settings-done"]')), 10000)
  await pointerClick(driver, '[data-testid="settings-done"]')
  await waitFor('the settings to close', async () => (await driver.findElements(By.css('[data-testid="settings-dialog"]'))).length === 0, 10000, 100)
  check('typed keys reach the terminal after the settings dialog closed', await typed('closed'), JSON.stringify(await screen(driver)))
  // The screen the reload checks expect.
  await typeLine(driver, 'clear; echo before-reload-$((1+1))')
  await waitForRow(driver, 'before-reload-2', (row) => row === 'before-reload-2')
}

async function reloadChecks(driver, id) {
  await driver.navigate().refresh()
  await pageReady(driver)
  const found = await driver.wait(until.elementLocated(By.css(`${TERMINAL}[data-session-id="${id}"]`)), 15000).then(() => true, () => false)
  const restored = await driver.executeScript(`const s = window.__quilloraE2E.ssh;
    return { ids: s.sessions.map((e) => e.sessionId + ':' + e.status), active: s.activeSessionId }`)
  check('after a reload the session is restored and active', found && restored.ids.join() === `${id}:connected` && restored.active === id,
    JSON.stringify(restored))
  check('the restored terminal shows the history',
    (await waitForRow(driver, 'history', (row) => row === 'before-reload-2')) !== undefined, JSON.stringify(await screen(driver)))
  const again = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__quilloraE2E.ssh.reconnect(arguments[0]).then((id) => done('reconnected ' + id), (e) => done(e.message));`, id)
  check('a reconnect that would need the password fails clearly after the reload',
    again === 'Failed to reconnect: the password is not kept after a page reload, connect again with it', again)
  await typeLine(driver, 'echo live-$((2+3))')
  check('live output continues after the reload', (await waitForRow(driver, 'live-5', (row) => row === 'live-5')) !== undefined,
    JSON.stringify(await screen(driver)))
  await saveScreenshot(driver, 'terminal-after-reload.png')
}

async function exitChecks(driver) {
  await typeLine(driver, 'exit')
  let closed = false
  try {
    closed = await waitFor('the tab to close', () => driver.executeScript(`
      return window.__quilloraE2E.ssh.sessions.length === 0 && !document.querySelector('${TERMINAL}') &&
        !!document.querySelector('[data-testid="empty-state"]')`), 15000, 100)
  } catch {}
  check('`exit` ends the tab', closed)
  const left = await inPage(driver, (b) => b.invoke('ssh_list_sessions', {}))
  check('the backend holds no session afterwards', left.ok && left.value.length === 0, JSON.stringify(left))
  const stored = await driver.executeScript(`return [localStorage.getItem('quillora_active_session_id'),
    sessionStorage.getItem('quillora_last_connect_configs')]`)
  check('nothing is remembered of the closed session', stored[0] === null && stored[1] === '{}', JSON.stringify(stored))
}

suite.run(async ({ wm, open, quit }) => {
  const s = await open()
  if (check('the stores are reachable while the driver controls the window', await s.executeScript('return !!window.__quilloraE2E'))) {
    const id = await connect(s)
    if (id) {
      await terminalChecks(s, id)
      await focusChecks(s, wm)
      await reloadChecks(s, id)
      await exitChecks(s)
    }
  }
  await quit(s)
})
