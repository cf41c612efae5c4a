// End-to-end checks of connecting from the window as a new user does, against the test peers:
// saved profiles for sshd (password, key file with passphrase, agent) and pyftpdlib (FTP, opening in
// its default remote folder, FTPS), the host-key dialogs, the vault across a restart, the SSH-config
// import and the window frame.
// usage: node connect.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { By, holdUntil, inPage, onElement, painted, sleep, until, waitFor, x11 } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-connect-out', { peers: true })
const { out: OUT, check, peers, saveScreenshot } = suite

const MASTER = 'master-pw-1'
const KEY_PASSPHRASE = 'kp-secret-9'
const $ = (testid) => By.css(`[data-testid="${testid}"]`)
const shown = async (driver, testid) => (await driver.findElements($(testid))).length > 0

async function pageReady(driver) {
  await driver.wait(until.elementLocated($('home')), 15000)
  await waitFor('the shell to start', () => driver.executeScript('return !!window.__quilloraE2E'), 10000)
}

// Typing as a user does: select what the field holds, then type over it.
const type = (driver, testid, text) => onElement(driver, $(testid), async (field) => {
  await field.click()
  await driver.executeScript('arguments[0].select()', field)
  await field.sendKeys('\uE003', String(text))
})

const click = (driver, testid) => onElement(driver, $(testid), (el) => el.click())

async function openManager(driver) {
  if (!(await shown(driver, 'connection-manager'))) await click(driver, 'open-connection-manager')
  await driver.wait(until.elementLocated($('connection-manager')), 10000)
  await driver.wait(until.elementLocated($('profile-list')), 10000)
}

// Every connect-log line the page shows from now on, kept even after the dialog closes.
async function recordLog(driver) {
  await driver.executeScript(`
    window.__connectLog = [];
    window.__logObserver?.disconnect();
    window.__logObserver = new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        for (const line of [n, ...n.querySelectorAll('.connect-log__line')]) {
          if (line.classList?.contains('connect-log__line')) window.__connectLog.push({ type: line.dataset.type, text: line.textContent.trim() });
        }
      }
    });
    window.__logObserver.observe(document.body, { childList: true, subtree: true });`)
}
const connectLog = (driver) => driver.executeScript('return window.__connectLog || []')

const sessions = (driver) => driver.executeScript(
  'return window.__quilloraE2E.ssh.sessions.map((s) => ({ id: s.sessionId, status: s.status, protocol: s.protocol }))')

async function waitConnected(driver, protocol, ms = 20000) {
  try {
    return await waitFor(`a ${protocol} session`, async () => {
      if (await shown(driver, 'connection-manager')) return null
      const list = await sessions(driver)
      return list.find((s) => s.status === 'connected' && s.protocol === protocol) ?? null
    }, ms, 100)
  } catch {
    return null
  }
}

// One press per session, each waited for; a session that never goes ends the wait with an error.
async function disconnectAll(driver) {
  for (let count; (count = (await sessions(driver)).length);) {
    await click(driver, 'disconnect-active')
    await waitFor('the session to close', async () => (await sessions(driver)).length < count, 10000, 100)
  }
}

// Adds a profile through the form; `connect` presses "Save & Connect", else "Save Profile Only".
async function addProfile(driver, p, connect) {
  await openManager(driver)
  await click(driver, 'tab-add')
  await driver.wait(until.elementLocated($('profile-form')), 5000)
  await type(driver, 'form-name', p.name)
  if (p.protocol !== 'sftp') await click(driver, `protocol-${p.protocol}`)
  await type(driver, 'form-host', p.host)
  await type(driver, 'form-port', p.port)
  await type(driver, 'form-username', p.username)
  if (p.auth && p.auth !== 'Password') {
    await driver.findElement(By.css(`[data-testid="form-auth"] option[value="${p.auth}"]`)).click()
  }
  if (p.auth === 'KeyFile') {
    await type(driver, 'form-key-path', p.keyPath)
    if (p.passphrase) await type(driver, 'form-passphrase', p.passphrase)
  } else if (p.password !== undefined) {
    await type(driver, 'form-password', p.password)
  }
  if (p.allowInvalid) await click(driver, 'form-allow-invalid')
  if (p.remotePath) await type(driver, 'form-remote-path', p.remotePath)
  if (p.save === false) await click(driver, 'form-save-secret')
  await recordLog(driver)
  await click(driver, connect ? 'form-connect' : 'form-save')
}

async function answerMasterSetup(driver) {
  await driver.wait(until.elementLocated($('master-password-dialog')), 10000)
  await type(driver, 'master-password', MASTER)
  await type(driver, 'master-confirm', MASTER)
  await click(driver, 'master-submit')
}

async function answerHostKey(driver, accept) {
  try {
    await driver.wait(until.elementLocated($('host-key-dialog')), 15000)
  } catch {
    return null
  }
  const dialog = await driver.findElement(By.css('[data-testid="host-key-dialog"] [role="alertdialog"]'))
  const status = await dialog.getAttribute('data-status')
  const fingerprint = await driver.findElement($('fingerprint')).getText()
  await click(driver, accept ? 'host-key-accept' : 'host-key-cancel')
  return { status, fingerprint }
}

const profileRow = (driver, name) => driver.findElement(By.xpath(
  `//div[contains(@class,"profile-row")][.//span[contains(@class,"profile-row__name") and normalize-space(text())="${name}"]]`))

async function quickConnect(driver, name) {
  await openManager(driver)
  await recordLog(driver)
  await (await profileRow(driver, name)).findElement(By.css('[data-testid="profile-connect"]')).click()
}

const errorBanner = async (driver) => {
  try {
    return await waitFor('the error banner', async () => {
      const found = await driver.findElements($('manager-error'))
      return found.length ? found[0].getText() : null
    }, 20000, 100)
  } catch {
    return null
  }
}

// The SSH peers' profiles: a key copy with a passphrase stands for a user's encrypted key.
function keyWithPassphrase() {
  const key = path.join(OUT, 'id_pass')
  fs.copyFileSync(peers.SSH_KEY, key)
  fs.chmodSync(key, 0o600)
  execFileSync('ssh-keygen', ['-q', '-p', '-P', '', '-N', KEY_PASSPHRASE, '-f', key])
  return key
}

const ssh = { host: peers.SSH_HOST, port: peers.SSH_PORT, username: peers.SSH_USER, protocol: 'sftp' }

async function firstRun(driver, home) {
  check('a new user sees the empty state with the way to connect', await shown(driver, 'empty-state') && await shown(driver, 'empty-open-manager'))
  await click(driver, 'empty-open-manager')
  await driver.wait(until.elementLocated($('no-profiles')), 10000)

  // Password profile, saved to a vault made on the way; the server key is new.
  await addProfile(driver, { ...ssh, name: 'pw', password: peers.SSH_PASS }, true)
  await answerMasterSetup(driver)
  const prompt = await answerHostKey(driver, true)
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', peers.SSH_HOST_KEY_PUB], { encoding: 'utf8' }).split(' ')[1]
  check('with an empty known_hosts.json the unknown-key dialog names the server key', prompt?.status === 'unknown' && prompt.fingerprint === fingerprint,
    JSON.stringify(prompt))
  let session = await waitConnected(driver, 'sftp')
  check('a password profile connects after Trust & Connect', !!session, JSON.stringify(await sessions(driver)))
  let lines = await connectLog(driver)
  check('the connect log shows success', lines.some((l) => l.type === 'success' && l.text.includes('PTY Shell ready. Connection established.')) &&
    lines.some((l) => l.type === 'success' && l.text.includes('Authentication verified')), JSON.stringify(lines))
  await driver.wait(until.elementLocated(By.css(`[data-testid="ssh-terminal"][data-session-id="${session?.id}"]`)), 15000).catch(() => {})
  check('the terminal of the new session is shown', await shown(driver, 'ssh-terminal'))
  const vaultFile = path.join(home.env.XDG_DATA_HOME, 'com.quillora.desktop', 'vault.json')
  const vaultText = fs.existsSync(vaultFile) ? fs.readFileSync(vaultFile, 'utf8') : ''
  check('the password is in the vault, encrypted', vaultText.includes('"entries"') && !vaultText.includes(peers.SSH_PASS), vaultText.slice(0, 200))
  await disconnectAll(driver)

  // Key file with passphrase; the vault is unlocked in this session, so nothing asks.
  await addProfile(driver, { ...ssh, name: 'key', auth: 'KeyFile', keyPath: keyWithPassphrase(), passphrase: KEY_PASSPHRASE }, true)
  session = await waitConnected(driver, 'sftp')
  check('a key-file profile with a passphrase connects', !!session, JSON.stringify({ sessions: await sessions(driver), log: await connectLog(driver) }))
  await disconnectAll(driver)

  await addProfile(driver, { ...ssh, name: 'agent', auth: 'Agent' }, true)
  session = await waitConnected(driver, 'sftp')
  lines = await connectLog(driver)
  check('an agent profile connects through ssh-agent', !!session && lines.some((l) => l.text.includes('via SSH agent')), JSON.stringify(lines))
  await disconnectAll(driver)

  const ftp = { host: peers.FTP_HOST, username: peers.FTP_PYFTPD_USER, password: peers.FTP_PYFTPD_PASS }
  const startFolder = `e2e-start-${process.pid}`
  fs.mkdirSync(path.join(peers.FTP_PYFTPD_ROOT, startFolder), { recursive: true })
  await addProfile(driver, { ...ftp, name: 'ftp', protocol: 'ftp', port: peers.FTP_PYFTPD_PORT, remotePath: `/${startFolder}` }, true)
  session = await waitConnected(driver, 'ftp')
  lines = await connectLog(driver)
  check('an FTP profile connects to pyftpdlib', !!session && lines.some((l) => l.text.includes('FTP authentication successful. Session ready.')),
    JSON.stringify(lines))
  const opened = await waitFor('the profile folder', async () => {
    const folder = await driver.executeScript('return window.__quilloraE2E.sftp.listing.remotePath')
    return folder === `/${startFolder}` ? folder : null
  }, 10000, 100).catch(() => driver.executeScript('return window.__quilloraE2E.sftp.listing.remotePath'))
  check("the files view opens in the profile's default remote folder", opened === `/${startFolder}`, opened)
  fs.rmSync(path.join(peers.FTP_PYFTPD_ROOT, startFolder), { recursive: true, force: true })
  check('an FTP session shows the files view', await driver.executeScript(
    `return document.querySelector('[data-testid="layer-files"]').classList.contains('app-layer--front')`))
  await disconnectAll(driver)

  await addProfile(driver, { ...ftp, name: 'ftps', protocol: 'ftps', port: peers.FTP_PYFTPD_TLS_PORT, allowInvalid: true }, true)
  session = await waitConnected(driver, 'ftps')
  check('an FTPS profile with the allow box connects to pyftpdlib over TLS', !!session, JSON.stringify(await connectLog(driver)))
  await disconnectAll(driver)

  // Failures, in the system's own words.
  await addProfile(driver, { ...ssh, name: 'wrong', password: 'not-the-password', save: false }, false)
  await quickConnect(driver, 'wrong')
  await driver.wait(until.elementLocated($('password-prompt')), 10000)
  await type(driver, 'prompt-password', 'not-the-password')
  await click(driver, 'prompt-remember')
  await click(driver, 'prompt-connect')
  const wrong = await waitFor('the prompt error', async () => {
    const found = await driver.findElements($('prompt-error'))
    return found.length ? found[0].getText() : null
  }, 20000, 100).catch(() => null)
  check('a wrong password shows the friendly text', wrong === `Authentication failed: Invalid credentials for user '${peers.SSH_USER}'.`, wrong)
  await driver.actions().sendKeys('\uE00C').perform()

  const closedPort = await freeClosedPort()
  await addProfile(driver, { ...ssh, name: 'closed', port: closedPort, password: 'x', save: false }, true)
  const refused = await errorBanner(driver)
  check('a closed port gives the refusal advice',
    refused === `Connection actively refused on ${peers.SSH_HOST}:${closedPort}. Verify the host address, port, and that the service is running.`, refused)

  // SSH config import from the fixture HOME. The success message goes after a few seconds, which on a
  // busy machine can pass between two looks of the driver: the page notes each one it shows.
  await click(driver, 'tab-list')
  await driver.executeScript(`
    window.__successTexts = [];
    window.__successObserver?.disconnect();
    const note = () => {
      const text = document.querySelector('[data-testid="manager-success"]')?.textContent.trim();
      if (text && window.__successTexts.at(-1) !== text) window.__successTexts.push(text);
    };
    window.__successObserver = new MutationObserver(note);
    window.__successObserver.observe(document.body, { childList: true, subtree: true, characterData: true });`)
  await click(driver, 'import-ssh-config')
  const imported = await waitFor('the import message', async () => {
    const texts = await driver.executeScript('return window.__successTexts')
    return texts.find((text) => text.startsWith('Imported')) ?? null
  }, 20000, 100).catch(() => null)
  check('"Import SSH Config" adds the three hosts', imported === 'Imported 3 hosts from ~/.ssh/config', imported)
  const names = await waitFor('the SSH Config card', async () => ((await importedNames(driver)).length === 3 ? importedNames(driver) : null), 5000, 100)
    .catch(() => importedNames(driver))
  check('the imported hosts are under "SSH Config"', names.join() === 'alpha,beta,gamma', JSON.stringify(names))
  await saveScreenshot(driver, 'connection-manager.png')
}

const importedNames = (driver) => driver.executeScript(`
  const card = document.querySelector('[data-folder="SSH Config"]');
  return card ? Array.from(card.querySelectorAll('.profile-row__name'), (n) => n.textContent.trim()).sort() : [];`)

async function freeClosedPort() {
  const net = await import('node:net')
  return new Promise((resolve) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

async function secondRun(driver, home) {
  await openManager(driver)
  const kept = await waitFor('the SSH Config card', async () => ((await importedNames(driver)).length ? importedNames(driver) : null), 5000, 100)
    .catch(() => [])
  check('the imported hosts are still there after a restart', kept.join() === 'alpha,beta,gamma', JSON.stringify(kept))
  await quickConnect(driver, 'pw')
  await driver.wait(until.elementLocated($('master-password-dialog')), 10000)
  const title = await driver.findElement($('master-password-title')).getText()
  await type(driver, 'master-password', 'wrong-master')
  await click(driver, 'master-submit')
  const refused = await waitFor('the unlock error', async () => {
    const found = await driver.findElements($('master-error'))
    return found.length ? found[0].getText() : null
  }, 10000, 100).catch(() => null)
  check('after a restart the vault asks for its password and refuses a wrong one', title === 'Unlock Password Vault' && refused === 'Incorrect master password',
    JSON.stringify({ title, refused }))
  await type(driver, 'master-password', MASTER)
  await click(driver, 'master-submit')
  check('the vault opens with its password and the saved password connects', !!(await waitConnected(driver, 'sftp')), JSON.stringify(await connectLog(driver)))
  await disconnectAll(driver)

  // The server key "replaced": the stored one no longer matches what the server offers.
  const knownHosts = path.join(home.env.XDG_DATA_HOME, 'com.quillora.desktop', 'known_hosts.json')
  const known = JSON.parse(fs.readFileSync(knownHosts, 'utf8'))
  for (const list of Object.values(known.hosts)) for (const entry of list) entry.fingerprint = 'SHA256:' + 'A'.repeat(43)
  fs.writeFileSync(knownHosts, JSON.stringify(known, null, 2))
  await quickConnect(driver, 'pw')
  const prompt = await answerHostKey(driver, false)
  const failure = await errorBanner(driver)
  check('a replaced server key shows the red dialog, and Cancel fails the connect',
    prompt?.status === 'changed' && (await sessions(driver)).length === 0 && !!failure?.includes('Host key verification failed'),
    JSON.stringify({ prompt, failure }))
  await stillConnectChecks(driver)
  await frameChecks(driver)
}

// The first row's "Connect" stays where it is, to the pixel, while the dialog's content changes
// around it: the form and a protocol choice in between, a connect that fails with its log and its
// error message.
async function stillConnectChecks(driver) {
  const port = await freeClosedPort()
  const saved = await inPage(driver, (b, port) => b.invoke('keychain_save_profile', {
    profile: { id: 'refused-e2e', name: 'refused', protocol: 'sftp', host: '127.0.0.1', port, username: 'nobody', auth_type: 'Agent',
      has_saved_secret: false, allow_invalid_certs: false, created_at: 0 },
    secret: null,
  }), port)
  if (await shown(driver, 'connection-manager')) await click(driver, 'manager-close')
  await openManager(driver)
  const where = () => onElement(driver, $('profile-connect'), (el) => el.getRect())
  const at = [['opened', await where()]]
  await click(driver, 'tab-add')
  await click(driver, 'protocol-ftp')
  await click(driver, 'protocol-sftp')
  await click(driver, 'tab-list')
  at.push(['after the form and a protocol choice', await where()])
  await (await profileRow(driver, 'refused')).findElement(By.css('[data-testid="profile-connect"]')).click()
  const failure = await errorBanner(driver)
  at.push(['with the log and the error shown', await where()])
  const moved = at.filter(([, r]) => r.x !== at[0][1].x || r.y !== at[0][1].y)
  check('the first "Connect" keeps its place through the form, a protocol choice and a failed connect\'s log',
    saved.ok && !!failure && (await shown(driver, 'connect-log')) && moved.length === 0, JSON.stringify({ saved, failure, at }))
  // Scrolled to the middle first: the log and the message stay over the list's lower end.
  await onElement(driver, $('profile-list'), async () => {
    const button = await (await profileRow(driver, 'refused')).findElement(By.css('[data-testid="profile-delete"]'))
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', button)
    await button.click()
  })
  await driver.wait(until.elementLocated($('confirm-delete')), 5000)
  await painted(driver)
  await driver.actions().sendKeys('\uE007').perform()
  // The delete writes the profile file and the vault; on a busy machine that can take seconds.
  const gone = await waitFor('the profile to go', async () => (await driver.findElements(By.xpath('//span[contains(@class,"profile-row__name") and normalize-space(text())="refused"]'))).length === 0, 20000, 100)
    .then(() => true, () => false)
  const question = gone ? null : await driver.findElements($('confirm-delete')).then((b) => (b.length ? b[0].getText() : 'gone'))
  check('Enter answers the delete question', gone, JSON.stringify({ question }))
}

const rect = (driver) => driver.manage().window().getRect()
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b)

// A press and release of button 1 in the middle of the element, through the X server.
async function pointerClick(driver, testid) {
  const win = await rect(driver)
  const box = await onElement(driver, $(testid), (el) => el.getRect())
  x11('move', Math.round(win.x + box.x + box.width / 2), Math.round(win.y + box.y + box.height / 2))
  x11('down')
  x11('up')
}

async function frameChecks(driver) {
  await driver.actions().sendKeys('\uE00C').perform()
  await waitFor('the manager to close', async () => !(await shown(driver, 'connection-manager')), 5000).catch(() => {})
  const before = await rect(driver)
  await click(driver, 'window-maximize')
  // Counted in one step in the page: strips found one by one may be gone before they are handed
  // over (a stale element), as they go the moment the page hears of the new state.
  const page = () => driver.executeScript("return { strips: document.querySelectorAll('[data-edge]').length, width: window.innerWidth }")
  // The page hears of the new state after the window has it, and lays out at the new size after
  // that; the restore button is pressed where the new layout puts it. Wait for all three.
  const max = await waitFor('maximised', async () => {
    const [now, seen] = [await rect(driver), await page()]
    return now.width > before.width && seen.strips === 0 && seen.width === now.width ? now : null
  }, 5000, 100).catch(() => null)
  check('the maximise button maximises the GTK window and the resize strips go', !!max,
    JSON.stringify({ before, now: await rect(driver), page: await page() }))
  await click(driver, 'window-maximize')
  const back = await waitFor('restored', async () => same(await rect(driver), before) && (await page()).strips === 8, 5000, 100).catch(() => false)
  check('restore gives the window back with its eight resize strips', back,
    JSON.stringify({ now: await rect(driver), page: await page() }))

  // A real pointer drag on the south-east corner strip resizes the window.
  const r = await rect(driver)
  const want = { ...r, width: r.width - 150, height: r.height - 90 }
  x11('move', r.x + r.width - 3, r.y + r.height - 3)
  x11('down')
  for (let i = 1; i <= 10; i++) {
    x11('move', r.x + r.width - 3 - 15 * i, r.y + r.height - 3 - 9 * i)
    await sleep(20)  // paced as a hand moves
  }
  await holdUntil({ x: r.x + r.width - 153, y: r.y + r.height - 93 }, async () => same(await rect(driver), want))
  x11('up')
  const got = await waitFor('the resize', async () => (same(await rect(driver), want) ? want : null), 5000, 100).catch(async () => rect(driver))
  check('the corner resize strip resizes the GTK window', same(got, want), JSON.stringify({ got, want }))

  // A press on the header's empty middle moves the window.
  const at = await rect(driver)
  const moved = { ...at, x: at.x + 60, y: at.y + 40 }
  x11('move', at.x + Math.round(at.width / 2), at.y + 20)
  x11('down')
  for (let i = 1; i <= 10; i++) {
    x11('move', at.x + Math.round(at.width / 2) + 6 * i, at.y + 20 + 4 * i)
    await sleep(20)  // paced as a hand moves
  }
  await holdUntil({ x: at.x + Math.round(at.width / 2) + 60, y: at.y + 60 }, async () => same(await rect(driver), moved))
  x11('up')
  const movedTo = await waitFor('the move', async () => (same(await rect(driver), moved) ? moved : null), 5000, 100).catch(async () => rect(driver))
  check('a drag on the title bar moves the GTK window', same(movedTo, moved), JSON.stringify({ movedTo, moved }))

  // A loaded machine hands the page's call to the shell late: the move still counts from the press.
  const late = await inPage(driver, (b) => {
    const onDown = (e) => {
      e.stopImmediatePropagation()
      window.removeEventListener('mousedown', onDown, true)
      window.__lateDrag = 'waiting'
      setTimeout(() => b.appWindow.startDragging().then(() => { window.__lateDrag = 'answered' }), 250)
    }
    window.addEventListener('mousedown', onDown, true)
  })
  const from = await rect(driver)
  const to = { ...from, x: from.x + 90, y: from.y + 50 }
  const grip = { x: from.x + Math.round(from.width / 2), y: from.y + 20 }
  x11('move', grip.x, grip.y)
  x11('down')
  for (let i = 1; i <= 10; i++) {
    x11('move', grip.x + 9 * i, grip.y + 5 * i)
    await sleep(30)  // paced as a hand moves
  }
  // Held until the shell has asked the window manager and the window followed the pointer.
  await waitFor('the late call to be answered', () => driver.executeScript("return window.__lateDrag === 'answered'"), 10000, 20).catch(() => {})
  await holdUntil({ x: grip.x + 90, y: grip.y + 50 }, async () => same(await rect(driver), to))
  x11('up')
  const landed = await waitFor('the late move', async () => (same(await rect(driver), to) ? to : null), 5000, 100).catch(async () => rect(driver))
  check('a title-bar drag whose call comes late moves the window the whole way from the press', late.ok && same(landed, to),
    JSON.stringify({ landed, to, late }))

  // Pressed with the real pointer: a WebDriver click answers once the page has handled its mouse
  // events, and on a loaded machine the window is often iconified before that, after which no
  // answer comes. For the same reason the state is asked of the window manager, not of the page.
  await pointerClick(driver, 'window-minimize')
  const iconic = () => JSON.parse(x11('window', 'Quillora'))?.iconic === true
  const minimized = await waitFor('minimised', iconic, 5000, 100).catch(() => false)
  check('the minimise button iconifies the GTK window', minimized === true)
}

function fixtureHome(home) {
  const dir = path.join(home.dir, '.ssh')
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 })
  fs.writeFileSync(path.join(dir, 'config'), [
    'Host alpha', '  HostName alpha.example', '  User one', '',
    'Host beta', '  HostName beta.example', '  Port 2200', '  IdentityFile ~/.ssh/id_beta', '',
    'Host gamma', '  HostName gamma.example', '',
    'Host *.wild', '  User nobody', '',
  ].join('\n'))
}

suite.run(async ({ home, open, quit }) => {
  fixtureHome(home)
  let s = await open()
  await pageReady(s)
  await firstRun(s, home)
  await quit(s)

  s = await open()
  await pageReady(s)
  await secondRun(s, home)
  await quit(s, 'the restarted program ends with 0')
}, { env: { SSH_AUTH_SOCK: peers.SSH_AUTH_SOCK_TEST } })
