// End-to-end checks of the window when a server hangs up, against the test sshd: with the session's
// serving process ended on the server, the tab stays, the terminal keeps its last lines, and the
// "SFTP Connection Dropped" banner shows; "Reconnect Now", and the next time the countdown by
// itself, bring the session back with both panes listing their folders. Seen from the terminal,
// with a second session open: the banner and the tab's amber dot come at once, a line typed while
// the session is down reaches no shell, the reconnected session keeps its tab's place and its
// terminal's lines, and an upload that failed before the reconnect is sent again to the new
// session. A shell ended by `exit` closes its tab.
// usage: node hangup.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import fs from 'node:fs'
import path from 'node:path'
import { By, connectThroughStore, inPage, sshdServingApp, until, waitFor } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-hangup-out', { peers: true })
const { out: OUT, check, skip, peers } = suite

const TERMINAL = '[data-testid="ssh-terminal"]'
const BANNER = '[data-testid="layer-files"] [data-testid="connection-banner"]'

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
    remotePath: s.sftp.listing.remotePath,
    noSession: (document.querySelector('[data-testid="remote-pane"]')?.textContent ?? '').includes('No active remote session'),
    local, remote,
  };`)

const listsBoth = (state) => state.local.includes('here.txt') && state.remote.includes('there.txt')

const tabStatus = (driver, id) => driver.executeScript(
  `return document.querySelector('[data-testid="session-tabs"] [data-session-id="' + arguments[0] + '"]')?.dataset.status ?? null`, id)
const terminalBanner = (driver) => driver.executeScript(
  `return document.querySelector('[data-testid="layer-terminal"] [data-testid="connection-banner"]')?.textContent ?? null`)
const tabs = (driver) => driver.executeScript(
  `return Array.from(document.querySelectorAll('[data-testid="session-tabs"] [data-session-id]'), (t) => t.dataset.sessionId)`)
const sameBytes = (a, b) => fs.existsSync(a) && fs.existsSync(b) && fs.readFileSync(a).equals(fs.readFileSync(b))
const conflictTarget = (driver) => driver.executeScript(
  `return document.querySelector('[data-testid="conflict-modal"] .cols > div:nth-child(2)')?.textContent ?? null`)
async function answerConflict(driver, label) {
  const target = await waitFor('the conflict question', () => conflictTarget(driver), 20000, 100).catch(() => null)
  await driver.executeScript(`Array.from(document.querySelectorAll('[data-testid="conflict-modal"] button'))
    .find((b) => b.textContent.trim() === 'Overwrite')?.click()`)
  return target
}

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

suite.run(async ({ open, quit, atExit }) => {
  const localDir = path.join(OUT, 'local')
  fs.mkdirSync(localDir, { recursive: true })
  fs.writeFileSync(path.join(localDir, 'here.txt'), 'here\n')
  const remoteDir = path.join(peers.SSH_HOME, `e2e-hangup-${process.pid}`)
  fs.rmSync(remoteDir, { recursive: true, force: true })
  fs.mkdirSync(remoteDir)
  atExit(() => fs.rmSync(remoteDir, { recursive: true, force: true }))
  fs.writeFileSync(path.join(remoteDir, 'there.txt'), 'there\n')
  const { uid, gid } = fs.statSync(peers.SSH_HOME)
  for (const p of [remoteDir, path.join(remoteDir, 'there.txt')]) fs.chownSync(p, uid, gid)
  const s = await open({ rect: { x: 0, y: 0, width: 1440, height: 900 } })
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
    await sftp.listing.fetchLocalDir(localDir)
    await sftp.listing.fetchRemoteDir(id, remoteDir)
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
    await s.findElement(By.css('[data-testid="layer-files"] [data-testid="banner-reconnect"]')).click()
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

  // Seen from the terminal, with a second session open after this one.
  const upLocal = path.join(localDir, 'up.bin')
  fs.writeFileSync(upLocal, Buffer.alloc(104282, 7))
  const roDir = path.join(remoteDir, 'ro')
  const upRemote = path.join(roDir, 'up.bin')
  fs.mkdirSync(roDir)
  fs.writeFileSync(upRemote, Buffer.alloc(104282, 1))
  for (const p of [roDir, upRemote]) fs.chownSync(p, uid, gid)
  fs.chmodSync(upRemote, 0o444)
  fs.chmodSync(roDir, 0o555)
  const second = await connectThroughStore(s, peers)
  if (!check('a second session opens', second.ok, JSON.stringify(second))) throw new Error('no second session')
  await s.findElement(By.css(`[data-testid="session-tabs"] [data-session-id="${id}"]`)).click()
  await waitFor('the first session active', async () => (await windowState(s)).active === id, 10000, 100).catch(() => {})
  // An upload that fails before the hang-up (its folder is read-only): the existing file is asked about first.
  await s.findElement(By.css('[data-testid="view-files"]')).click()
  await s.executeScript(`window.__quilloraE2E.sftp.pipeline.startBatchUpload(arguments[0],
    [{ name: 'up.bin', path: arguments[1], is_dir: false, is_symlink: false, size: 104282, modified: 0 }], arguments[2])`, id, upLocal, roDir)
  await answerConflict(s, 'first')
  const failedTab = await s.findElement(By.css('[data-testid="drawer-tab-failed"]'))
  const failedBefore = await waitFor('the failed row', async () => (await failedTab.getText()).includes('(1)'), 20000, 100).catch(() => false)
  check('an upload into a read-only folder fails before the hang-up', failedBefore)

  await s.findElement(By.css('[data-testid="view-terminal"]')).click()
  await s.wait(until.elementLocated(By.css(`${TERMINAL}[data-session-id="${id}"]`)), 15000)
  await typeLine(s, id, 'echo mark-$((6*8))')
  await waitFor('the mark', async () => ((await terminalRows(s, id)) ?? []).includes('mark-48'), 15000, 100).catch(() => {})
  const tabsBefore = await tabs(s)
  pids = await hangUp(s)
  if (!pids.length) skip('a hang-up seen from the terminal', 'the sshd process of the session was not found')
  else {
    const seen = await waitFor('the banner and the amber dot in the terminal view', async () => {
      const [banner, status] = [await terminalBanner(s), await tabStatus(s, id)]
      return banner && status && status !== 'connected' ? { banner, status } : null
    }, 2000, 50).catch(() => null)
    check('the terminal view shows the banner with "Reconnect Now" and the tab is not "connected" within 2 s',
      !!seen && seen.banner.includes('SFTP Connection Dropped') && seen.banner.includes('Reconnect Now'),
      JSON.stringify({ seen, banner: await terminalBanner(s), status: await tabStatus(s, id) }))
    const marker = path.join(remoteDir, 'typed-while-down')
    await typeLine(s, id, `touch '${marker}'`)
    const told = await waitFor('the notice', async () => ((await terminalRows(s, id)) ?? []).filter((r) => r.includes('keys typed now are not sent')).length === 1, 5000, 100).catch(() => false)
    check('the terminal says once that typed keys are not sent', told, JSON.stringify(await terminalRows(s, id)))
    const back = await waitFor('the reconnect', async () => {
      const state = await windowState(s)
      return state.active && state.active !== id && !state.tabs.includes(id) ? state : null
    }, 40000, 200).catch(() => null)
    const next = back?.active ?? null
    const tabsAfter = await tabs(s)
    check('the reconnected session takes the old tab\'s place', !!next && tabsAfter.length === 2 && tabsAfter[0] === next && tabsAfter[1] === tabsBefore[1],
      JSON.stringify({ tabsBefore, tabsAfter }))
    if (next) {
      id = next
      const rows = await waitFor('the new prompt', async () => {
        const r = (await terminalRows(s, id)) ?? []
        const at = r.findLastIndex((line) => line.includes('[Session reconnected]'))
        return at > 0 && r.slice(at + 1).some((line) => /[$#] ?$/.test(line)) ? r : null
      }, 15000, 100).catch(async () => (await terminalRows(s, id)) ?? [])
      // The last reconnect line: the ones above it are of the earlier reconnects.
      const at = rows.findLastIndex((line) => line.includes('[Session reconnected]'))
      check('the terminal keeps the old lines above the reconnect line', at > 0 && rows.slice(0, at).includes('mark-48'), JSON.stringify(rows))
      // The new shell takes input; the line typed while down never ran.
      await typeLine(s, id, 'echo alive-$((5*5))')
      const alive = await waitFor('the new shell', async () => ((await terminalRows(s, id)) ?? []).includes('alive-25'), 15000, 100).catch(() => false)
      check('a line typed while the session was down reached no shell', alive && !fs.existsSync(marker), JSON.stringify({ alive, marker: fs.existsSync(marker) }))
    }

    // The row that failed before the reconnect goes to the new session.
    fs.chmodSync(roDir, 0o755)
    fs.chmodSync(upRemote, 0o644)
    await s.findElement(By.css('[data-testid="view-files"]')).click()
    await s.findElement(By.css('[data-testid="drawer-tab-failed"]')).click()
    await s.executeScript(`const list = document.querySelector('[data-testid="drawer-list"]'); const r = list.getBoundingClientRect();
      list.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 10 }))`)
    await s.findElement(By.css('[data-testid="drawer-requeue-all"]')).click()
    const target = await answerConflict(s, 'requeued')
    check('the requeued upload asks about the server file with what the new session read', !!target && target.includes('101.8 KB') && !target.includes('0 B'),
      JSON.stringify(target))
    const sent = await waitFor('the requeued upload', () => sameBytes(upLocal, upRemote), 20000, 100).catch(() => false)
    check('the upload that failed before the reconnect is sent again and succeeds', sent)
  }
  await s.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__quilloraE2E.ssh.disconnect(arguments[0]).then(done, done)', second.value)

  // The user's own end of the shell closes its tab.
  await s.findElement(By.css('[data-testid="view-terminal"]')).click()
  await s.wait(until.elementLocated(By.css(`${TERMINAL}[data-session-id="${id}"]`)), 15000).catch(() => {})
  await typeLine(s, id, 'exit')
  const closed = await waitFor('the tab to close', () => s.executeScript(`
    return window.__quilloraE2E.ssh.sessions.length === 0 && !document.querySelector('${TERMINAL}') &&
      !!document.querySelector('[data-testid="empty-state"]')`), 15000, 100).catch(() => false)
  check('`exit` closes the tab', closed)
  await quit(s)
})
