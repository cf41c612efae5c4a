// End-to-end checks of the window when a server hangs up, against the test sshd: with the session's
// serving process ended on the server, the tab stays, the terminal keeps its last lines, and the
// "SFTP Connection Dropped" banner shows; "Reconnect Now", and the next time the countdown by
// itself, bring the session back with both panes listing their folders; a shell ended by `exit`
// closes its tab.
// usage: node hangup.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import fs from 'node:fs'
import path from 'node:path'
import { By, Driver, connectThroughStore, inPage, makeHome, startWindowManager, sshdServingApp, until, waitFor, e2eRun, readPeers } from './lib/session.mjs'

const { app: APP, out: OUT, check, skip, finish } = e2eRun('e2e-hangup-out')
const peers = readPeers()

const TERMINAL = '[data-testid="ssh-terminal"]'
const BANNER = '[data-testid="connection-banner"]'

/** The rows of a session's terminal, shown or not, trailing blanks dropped. */
const terminalRows = (driver, id) => driver.executeScript(`
  const rows = document.querySelector('${TERMINAL}[data-session-id="' + arguments[0] + '"] .xterm-rows');
  return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`, id)

async function typeLine(driver, id, text) {
  await driver.executeScript(`document.querySelector('${TERMINAL}[data-session-id="' + arguments[0] + '"] .xterm-helper-textarea').focus()`, id)
  await driver.actions().sendKeys(text + '\uE007').perform()
}

/** What the window shows of the sessions: tabs, the active one, the banner, both panes. */
const windowState = (driver) => driver.executeScript(`
  const s = window.__quilloraE2E;
  const local = Array.from(document.querySelectorAll('[data-testid="local-pane"] tr[id^="local-row-"]:not([id$="-parent"])'), (r) => r.querySelector('.name-text')?.textContent.trim());
  const remote = Array.from(document.querySelectorAll('[data-testid="remote-pane"] tr[id^="remote-row-"]:not([id$="-parent"])'), (r) => r.querySelector('.name-text')?.textContent.trim());
  return {
    tabs: Array.from(document.querySelectorAll('[data-testid="session-tabs"] [data-session-id]'), (t) => t.dataset.sessionId),
    active: s.ssh.activeSessionId,
    banner: document.querySelector('${BANNER}')?.textContent ?? null,
    remotePath: s.sftp.remotePath,
    noSession: (document.querySelector('[data-testid="remote-pane"]')?.textContent ?? '').includes('No active remote session'),
    local, remote,
  };`)

const listsBoth = (state) => state.local.includes('here.txt') && state.remote.includes('there.txt')

async function hangUp(driver) {
  const pids = sshdServingApp(peers)
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGTERM')
    } catch {}
  }
  return pids
}

// Once the banner is up: the tab and the terminal are still the lost session's.
async function lostChecks(driver, label, id, pids) {
  const banner = await waitFor('the banner', async () => (await windowState(driver)).banner, 15000, 100).catch(() => null)
  const state = await windowState(driver)
  const rows = (await terminalRows(driver, id)) ?? []
  check(`${label}: the banner shows`, !!banner && banner.includes('SFTP Connection Dropped') && /Auto-reconnecting in \ds/.test(banner),
    JSON.stringify({ pids, state }))
  check(`${label}: the tab stays and the right pane keeps its session`, state.tabs.includes(id) && state.active === id && !state.noSession,
    JSON.stringify(state))
  check(`${label}: the terminal keeps its last lines`, rows.includes('mark-42') && !rows.some((r) => r.includes('[Session disconnected by remote host]')),
    JSON.stringify(rows))
}

async function backChecks(driver, label, oldId, remoteDir, ms) {
  const back = await waitFor('the session to come back', async () => {
    const s = await windowState(driver)
    return !s.banner && s.active && s.active !== oldId && s.remotePath === remoteDir && listsBoth(s) ? s : null
  }, ms, 200).catch(() => null)
  const state = back ?? (await windowState(driver))
  check(`${label}: the session comes back with both panes listing`, !!back && !state.tabs.includes(oldId) && state.tabs.includes(state.active),
    JSON.stringify(state))
  return back?.active ?? null
}

async function main() {
  const home = makeHome(OUT)
  const wm = await startWindowManager(OUT)
  const driver = await Driver.start(OUT, home.env)
  const localDir = path.join(OUT, 'local')
  fs.mkdirSync(localDir, { recursive: true })
  fs.writeFileSync(path.join(localDir, 'here.txt'), 'here\n')
  const remoteDir = path.join(peers.SSH_HOME, `e2e-hangup-${process.pid}`)
  fs.rmSync(remoteDir, { recursive: true, force: true })
  fs.mkdirSync(remoteDir)
  fs.writeFileSync(path.join(remoteDir, 'there.txt'), 'there\n')
  const { uid, gid } = fs.statSync(peers.SSH_HOME)
  for (const p of [remoteDir, path.join(remoteDir, 'there.txt')]) fs.chownSync(p, uid, gid)
  try {
    const s = await driver.session(APP)
    await s.manage().window().setRect({ x: 0, y: 0, width: 1440, height: 900 })
    await s.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
    // A session opened before start-up has read the backend's sessions would be dropped by that read.
    await s.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__quilloraE2E.ssh.restoreSessions().then(() => done(), () => done())')
    const opened = await connectThroughStore(s, peers)
    if (!check('a session to the test sshd opens', opened.ok && typeof opened.value === 'string', JSON.stringify(opened))) throw new Error('no session')
    let id = opened.value
    const mark = async () => {
      await s.findElement(By.css('[data-testid="view-terminal"]')).click()
      await s.wait(until.elementLocated(By.css(`${TERMINAL}[data-session-id="${id}"]`)), 15000)
      await waitFor('the shell prompt', async () => ((await terminalRows(s, id)) ?? []).some((r) => /[$#] ?$/.test(r)), 15000, 100).catch(() => {})
      await typeLine(s, id, 'echo mark-$((6*7))')
      await waitFor('the mark', async () => ((await terminalRows(s, id)) ?? []).includes('mark-42'), 15000, 100).catch(() => {})
      await s.findElement(By.css('[data-testid="view-files"]')).click()
    }
    await mark()
    await inPage(s, async (_b, id, localDir, remoteDir) => {
      const sftp = window.__quilloraE2E.sftp
      await sftp.fetchLocalDir(localDir)
      await sftp.fetchRemoteDir(id, remoteDir)
    }, id, localDir, remoteDir)
    check('both panes list their folders', listsBoth(await waitFor('both panes', async () => {
      const state = await windowState(s)
      return listsBoth(state) ? state : null
    }, 15000, 100).catch(() => windowState(s))))

    // The server ends the session's process: the user reconnects from the banner.
    let pids = await hangUp(s)
    if (!pids.length) skip('a server that hangs up', 'the sshd process of the session was not found')
    else {
      await lostChecks(s, 'hung up', id, pids)
      await s.findElement(By.css('[data-testid="banner-reconnect"]')).click()
      const next = await backChecks(s, '"Reconnect Now"', id, remoteDir, 30000)
      // Again, and this time nobody clicks: the countdown reconnects by itself.
      if (next) {
        id = next
        await mark()
        pids = await hangUp(s)
        await lostChecks(s, 'hung up again', id, pids)
        id = (await backChecks(s, 'the countdown', id, remoteDir, 40000)) ?? id
      }
    }

    // The user's own end of the shell closes its tab.
    await s.findElement(By.css('[data-testid="view-terminal"]')).click()
    await s.wait(until.elementLocated(By.css(`${TERMINAL}[data-session-id="${id}"]`)), 15000).catch(() => {})
    await typeLine(s, id, 'exit')
    const closed = await waitFor('the tab to close', () => s.executeScript(`
      return window.__quilloraE2E.ssh.sessions.length === 0 && !document.querySelector('${TERMINAL}') &&
        !!document.querySelector('[data-testid="empty-state"]')`), 15000, 100).catch(() => false)
    check('`exit` closes the tab', closed)
    await s.quit()
    check('the program ends with 0', (await s.exitStatus()) === 0)
  } catch (e) {
    check('no unexpected error', false, String((e && e.stack) || e))
  } finally {
    await driver.stop()
    if (wm) wm.kill('SIGTERM')
    fs.rmSync(remoteDir, { recursive: true, force: true })
  }
  finish()
}
main()
