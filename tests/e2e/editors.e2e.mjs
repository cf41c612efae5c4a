// End-to-end checks of the editors and tool dialogs in the real window against the test sshd: the
// file editor (typing and Ctrl+S, vim ":wq" on a read-only file, Escape with vim, the unsaved-close
// question, a grammar found by file name), external editing with a test editor, folder pairings,
// remote search (names, contents, a stop), the quick look (a PNG at its natural size, quick
// stepping), and the permissions dialog against `stat`.
// usage: node editors.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run, with
// QUILLORA_PEERS_ENV naming the peers' env file)
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { By, Key, screenshot, inPage, painted, sleep, until, waitFor } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-editors-out', { peers: true })
const { out: OUT, check, skip, peers } = suite
const unavailable = (error) => (/not (available|implemented) yet|not found$/.test(error ?? '') ? error : null)

let owner = { uid: 0, gid: 0 }
const own = (p) => fs.chownSync(p, owner.uid, owner.gid)
function put(file, content, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
  fs.chmodSync(file, mode)
  own(file)
}
const modeOf = (p) => execFileSync('stat', ['-c', '%a', p], { encoding: 'utf8' }).trim()

// A PNG of the given size, one colour, written by hand so the test needs no image tool.
function png(width, height) {
  const crc = (buf) => {
    let c = ~0
    for (const b of buf) {
      c ^= b
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1))
    }
    return ~c >>> 0
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data])
    const out = Buffer.alloc(body.length + 8)
    out.writeUInt32BE(data.length, 0)
    body.copy(out, 4)
    out.writeUInt32BE(crc(body), body.length + 4)
    return out
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x7f)])
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)))
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))])
}

// Connects through the session store and trusts the new host key in the window's own dialog.
// Half a second of a 440 Hz tone as 8 kHz, 16-bit mono PCM in a WAV file.
function wav() {
  const rate = 8000
  const samples = rate / 2
  const out = Buffer.alloc(44 + samples * 2)
  out.write('RIFF', 0)
  out.writeUInt32LE(36 + samples * 2, 4)
  out.write('WAVEfmt ', 8)
  out.writeUInt32LE(16, 16)
  out.writeUInt16LE(1, 20)
  out.writeUInt16LE(1, 22)
  out.writeUInt32LE(rate, 24)
  out.writeUInt32LE(rate * 2, 28)
  out.writeUInt16LE(2, 32)
  out.writeUInt16LE(16, 34)
  out.write('data', 36)
  out.writeUInt32LE(samples * 2, 40)
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2)
  return out
}

// A one-page PDF with its cross-reference table, written by hand.
function pdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    '<< /Length 44 >>\nstream\nBT /F1 18 Tf 20 40 Td (Quick look) Tj ET\nendstream',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ]
  let body = '%PDF-1.4\n'
  const offsets = objects.map((o, i) => {
    const at = body.length
    body += `${i + 1} 0 obj\n${o}\nendobj\n`
    return at
  })
  const xref = body.length
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`
  return Buffer.from(body, 'latin1')
}

async function connect(s) {
  const config = { host: peers.SSH_HOST, port: Number(peers.SSH_PORT), username: peers.SSH_USER, auth: { type: 'Password', value: peers.SSH_PASS } }
  await s.executeScript('window.__connecting = window.__quilloraE2E.ssh.connect(arguments[0]).then((id) => ({ ok: true, id }), (e) => ({ ok: false, e: String(e) }))', config)
  const trust = await s.wait(until.elementLocated(By.css('[data-testid="host-key-accept"]')), 15000)
  await trust.click()
  const outcome = await s.executeAsyncScript('window.__connecting.then(arguments[0])')
  check('connecting gives a session id', outcome.ok && typeof outcome.id === 'string', JSON.stringify(outcome))
  return outcome.ok ? outcome.id : null
}

const openTool = (s, name, props, slot = 'main') =>
  s.executeAsyncScript('const done = arguments[3]; window.__quilloraE2E.tools.open(arguments[0], arguments[1], arguments[2]).then(() => done(true), (e) => done(String(e)))', name, props, slot)
const closeTool = (s, slot = 'main') => s.executeScript('window.__quilloraE2E.tools.close(arguments[0])', slot)
const setting = (s, key, value) => s.executeScript('window.__quilloraE2E.settings[arguments[0]] = arguments[1]', key, value)
const text = async (s, css) => {
  const found = await s.findElements(By.css(css))
  return found.length ? found[0].getText() : null
}
const shown = async (s, css) => (await s.findElements(By.css(css))).length > 0
const press = (s, ...keys) => s.actions().sendKeys(...keys).perform()
const chord = (s, mod, key) => s.actions().keyDown(mod).sendKeys(key).keyUp(mod).perform()

async function openEditor(s, id, dir, name) {
  await openTool(s, 'editor', { show: true, sessionId: id, target: 'remote', filePath: `${dir}/${name}`, fileName: name })
  const content = await s.wait(until.elementLocated(By.css('[data-testid="file-editor"] .cm-content')), 10000)
  await waitFor('the file to load', async () => !(await shown(s, '.fe-loading')))
  await content.click()
  return content
}

async function editorChecks(s, id, dir) {
  await setting(s, 'editorVimMode', false)
  await openEditor(s, id, dir, 'app.conf')
  await chord(s, Key.CONTROL, Key.HOME)
  await press(s, '# typed here', Key.ENTER)
  // The note comes once the backend's reply reaches the page, which can be after the file is on the
  // server, and goes again a moment later: every text it shows is recorded as it appears.
  await s.executeScript(`
    window.__savedNotes = []
    window.__savedObserver = new MutationObserver(() => {
      const note = document.querySelector('[data-testid="fe-saved"]')?.textContent
      if (note && window.__savedNotes[window.__savedNotes.length - 1] !== note) window.__savedNotes.push(note)
    })
    window.__savedObserver.observe(document.body, { subtree: true, childList: true, characterData: true })`)
  await chord(s, Key.CONTROL, 's')
  const saved = await waitFor('the save', () => fs.readFileSync(`${dir}/app.conf`, 'utf8').startsWith('# typed here\n'), 8000).catch(() => false)
  check('typing and Ctrl+S put the text on the server', saved, fs.readFileSync(`${dir}/app.conf`, 'utf8'))
  const savedNote = await waitFor('the saved note', async () => (await s.executeScript('return window.__savedNotes')).find((n) => n.includes('Saved successfully')), 8000).catch(() => null)
  check('the editor says "Saved successfully"', !!savedNote, JSON.stringify(await s.executeScript('window.__savedObserver.disconnect(); return window.__savedNotes')))
  await painted(s)
  fs.writeFileSync(path.join(OUT, 'editor.png'), await screenshot(s))
  fs.writeFileSync(path.join(OUT, 'editor-element.png'), await screenshot(s, await s.findElement(By.css('[data-testid="file-editor"]'))))

  await press(s, 'x')
  await s.findElement(By.css('[data-testid="fe-close"]')).click()
  const question = await s.wait(until.alertIsPresent(), 5000).catch(() => null)
  check('closing with unsaved changes asks first', question && (await question.getText()).includes('unsaved changes'))
  if (question) await question.dismiss()
  check('declining keeps the editor open', await shown(s, '[data-testid="file-editor"]'))
  // A key whose handler opens a question would hold the driver's key action until it is answered:
  // this Escape is sent by the page a moment after the script returns.
  await s.executeScript("setTimeout(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), 50)")
  const again = await s.wait(until.alertIsPresent(), 5000).catch(() => null)
  if (again) await again.accept()
  await waitFor('the editor to close', async () => !(await shown(s, '[data-testid="file-editor"]')), 5000).catch(() => {})
  check('Escape without vim closes after the answer', !(await shown(s, '[data-testid="file-editor"]')))

  await openEditor(s, id, dir, 'Dockerfile')
  const language = await waitFor('the language', async () => ((await text(s, '[data-testid="fe-language"]')) === 'Dockerfile' ? 'Dockerfile' : null), 8000).catch(() => null)
  check('"Dockerfile" gets its language from the catalogue', language === 'Dockerfile', await text(s, '[data-testid="fe-language"]'))
  const coloured = await s.executeScript('return document.querySelectorAll(".cm-content span[class]").length')
  check('the Dockerfile grammar colours the text', coloured > 0, String(coloured))

  await setting(s, 'editorVimMode', true)
  await openEditor(s, id, dir, 'readonly.txt')
  await press(s, Key.ESCAPE)
  await sleep(300)  // an Escape that closes the editor would have closed it within this time
  check('Escape in vim normal mode leaves the editor open', await shown(s, '[data-testid="file-editor"]'))
  await press(s, 'i', 'z')
  check('"i" enters insert mode', (await text(s, '[data-testid="fe-vim-mode"]'))?.includes('INSERT'))
  await press(s, Key.ESCAPE)
  await waitFor('normal mode', async () => (await text(s, '[data-testid="fe-vim-mode"]'))?.includes('NORMAL'), 5000).catch(() => {})
  check('Escape leaves insert mode and never closes', (await text(s, '[data-testid="fe-vim-mode"]'))?.includes('NORMAL') && (await shown(s, '[data-testid="file-editor"]')))
  await press(s, ':wq', Key.ENTER)
  const failure = await waitFor('the save failure', () => text(s, '[data-testid="fe-error"]'), 8000).catch(() => null)
  check('":wq" on a 0444 file stays open with the save failure', failure?.startsWith('Save failed:') && (await shown(s, '[data-testid="file-editor"]')), String(failure))
  check('the read-only file is unchanged', fs.readFileSync(`${dir}/readonly.txt`, 'utf8') === 'read only\n')
  await press(s, ':q!', Key.ENTER)
  await closeTool(s)
}

async function externalEditChecks(s, id, dir) {
  const script = path.join(OUT, 'test-editor.sh')
  // It takes a second, as a person does, so the chip shows Watching before the line comes.
  fs.writeFileSync(script, '#!/bin/sh\nsleep 1\nprintf "line from the editor\\n" >> "$1"\n', { mode: 0o755 })
  await setting(s, 'preferredExternalEditor', 'custom')
  await setting(s, 'customExternalEditorCommand', script)
  await s.executeAsyncScript('const done = arguments[0]; window.__quilloraE2E.externalEdit.init().then(() => done(true))')
  await openTool(s, 'externalEditBar', { sessionId: id }, 'bar')
  // Every state the chip shows, in order.
  await s.executeScript(`
    window.__chipStates = []
    const note = () => document.querySelectorAll('[data-testid="tool-bar"] [data-testid="external-edit-chip"]').forEach((c) => {
      const st = c.dataset.status
      if (window.__chipStates[window.__chipStates.length - 1] !== st) window.__chipStates.push(st)
    })
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'] })`)
  // The backend's notifications too: "syncing" and "synced" may reach the page in one batch, and
  // then the chip goes straight to Synced.
  await inPage(s, async (b) => {
    window.__editStatuses = []
    window.__unlistenEdits = await b.listen('external-edit:status', (e) => window.__editStatuses.push(e.payload.status))
  })
  await setting(s, 'editorVimMode', false)
  await openEditor(s, id, dir, 'ext.txt')
  await s.findElement(By.css('[data-testid="fe-hand-over"]')).click()
  const synced = await waitFor('the edit to sync', () => fs.readFileSync(`${dir}/ext.txt`, 'utf8').includes('line from the editor'), 15000).catch(() => false)
  const reports = () => s.executeScript('return [window.__chipStates, window.__editStatuses]')
  // The file is on the server before the backend's notice of it reaches the page.
  await waitFor('the page to hear of the sync', async () => {
    const [states, notified] = await reports()
    return states[states.length - 1] === 'synced' && notified.includes('synced')
  }, 10000).catch(() => {})
  const [states, notified] = await reports()
  check('the test editor\'s line reaches the server', synced, fs.readFileSync(`${dir}/ext.txt`, 'utf8'))
  check('the chip shows Watching, then Synced', JSON.stringify(states.slice(0, 1)) === '["watching"]' && states[states.length - 1] === 'synced', JSON.stringify(states))
  check('the edit reports Uploading, then Synced', JSON.stringify(notified.slice(0, 2)) === '["syncing","synced"]', JSON.stringify(notified))
  check('the editor closed when it handed the file over', !(await shown(s, '[data-testid="file-editor"]')))

  const staged = await s.executeScript('return window.__quilloraE2E.externalEdit.activeEdits.find((e) => e.remote_path.endsWith("/ext.txt"))?.local_path')
  if (!staged) return void check('the edit is listed with its staged copy', false)
  fs.chmodSync(`${dir}/ext.txt`, 0o444)
  fs.chmodSync(dir, 0o555)
  fs.appendFileSync(staged, 'second line\n')
  const failed = await waitFor('the failed upload', async () => (await text(s, '[data-testid="tool-bar"] [data-testid="external-edit-retry"]')) !== null, 10000).catch(() => false)
  check('an upload into a read-only folder shows Failed', failed, JSON.stringify(await s.executeScript('return window.__chipStates')))
  fs.chmodSync(dir, 0o755)
  fs.chmodSync(`${dir}/ext.txt`, 0o644)
  if (failed) {
    await s.findElement(By.css('[data-testid="tool-bar"] [data-testid="external-edit-retry"]')).click()
    const back = await waitFor('the retry', async () => (await s.findElement(By.css('[data-testid="tool-bar"] [data-testid="external-edit-chip"]')).getAttribute('data-status')) === 'synced', 10000).catch(() => false)
    check('Retry gives Synced once the folder is writable', back && fs.readFileSync(`${dir}/ext.txt`, 'utf8').endsWith('second line\n'))
  }
  await s.findElement(By.css('[data-testid="tool-bar"] [data-testid="external-edit-stop"]')).click()
  await closeTool(s, 'bar')
}

async function watcherChecks(s, id, dir) {
  const probe = await inPage(s, (b) => b.invoke('sftp_list_dir_watchers', { sessionId: null }))
  const missing = probe.ok ? null : unavailable(probe.error)
  if (missing) return skip('folder pairings', `the backend answers "${missing}"`)
  const local = path.join(OUT, 'pairing')
  fs.mkdirSync(local, { recursive: true })
  const remote = `${dir}/mirror`
  fs.mkdirSync(remote)
  own(remote)
  await s.executeAsyncScript('const done = arguments[0]; window.__quilloraE2E.dirWatcher.init().then(() => done(true))')
  await openTool(s, 'dirWatcher', { show: true, sessionId: id, initialLocalDir: local, initialRemoteDir: remote })
  await s.findElement(By.css('[data-testid="dw-start"]')).click()
  const started = await waitFor('the pairing', () => shown(s, '[data-testid="dw-pairing"]'), 8000).catch(() => false)
  check('"Start Live Auto-Sync" lists the pairing', started, String(await text(s, '[data-testid="dw-error"]')))
  if (!started) return
  // The pairing is listed once its folder is watched.
  fs.writeFileSync(path.join(local, 'new.txt'), 'new\n')
  const up = await waitFor('the upload', () => fs.existsSync(`${remote}/new.txt`), 15000, 25).catch(() => false)
  check('a new local file is uploaded', up)
  const count = await waitFor('the count', async () => ((await text(s, '[data-testid="dw-count"]'))?.startsWith('1 file') ? true : null), 5000).catch(() => false)
  check('the pairing counts the upload', count, await text(s, '[data-testid="dw-count"]'))
  await s.findElement(By.css('[data-testid="dw-toggle"]')).click()
  await waitFor('the pause', async () => (await text(s, '[data-testid="dw-toggle"]')) === 'Resume', 5000).catch(() => {})
  fs.writeFileSync(path.join(local, 'paused.txt'), 'paused\n')
  await sleep(2000)  // a pairing that still uploads would have sent the file within this time
  check('a paused pairing uploads nothing', !fs.existsSync(`${remote}/paused.txt`))
  await s.findElement(By.css('[data-testid="dw-remove"]')).click()
  await closeTool(s)
}

async function searchChecks(s, id, dir) {
  await openTool(s, 'search', { show: true, sessionId: id, currentRemotePath: dir })
  const query = await s.wait(until.elementLocated(By.css('[data-testid="search-query"]')), 5000)
  const results = async () => s.executeScript('return [...document.querySelectorAll(".srch-path")].map((e) => e.textContent)')
  await query.sendKeys('*.conf', Key.ENTER)
  await waitFor('name matches', async () => !(await shown(s, '[data-testid="search-busy"]')) && (await shown(s, '[data-testid="search-count"]')), 30000).catch(() => {})
  const names = (await results()).sort()
  check('a name search "*.conf" finds the fixture\'s files', JSON.stringify(names) === JSON.stringify([`${dir}/app.conf`, `${dir}/sub/db.conf`]), JSON.stringify(names))

  await s.findElement(By.css('[data-testid="search-type-content"]')).click()
  await query.clear()
  await query.sendKeys('port=5432', Key.ENTER)
  await waitFor('content matches', async () => !(await shown(s, '[data-testid="search-busy"]')) && (await shown(s, '[data-testid="search-count"]')), 30000).catch(() => {})
  const lines = await s.executeScript('return [...document.querySelectorAll("[data-testid=search-match]")].map((m) => m.textContent.replace(/\\s+/g, " ").trim())')
  check('a content search finds the line', lines.length === 1 && lines[0].includes('Line 2') && lines[0].includes(`${dir}/sub/db.conf`), JSON.stringify(lines))
  check('the match is highlighted', (await s.executeScript('return document.querySelector(".search-hit")?.textContent')) === 'port=5432')

  const base = await s.findElement(By.css('[data-testid="search-base"]'))
  await base.clear()
  await base.sendKeys('/')
  await query.clear()
  await query.sendKeys('no-such-text-anywhere-xyzzy', Key.ENTER)
  await s.findElement(By.css('[data-testid="search-stop"]')).click()
  const stopped = await text(s, '[data-testid="search-stopped"]')
  check('a search on "/" stopped at once shows "Search stopped."', stopped?.includes('Search stopped.'), String(stopped))
  await closeTool(s)
}

async function quickLookChecks(s, id, dir) {
  await openTool(s, 'quickLook', { show: true, sessionId: id, target: 'remote', file: { name: 'pic.png', path: `${dir}/pic.png`, size: 200 } })
  const size = await waitFor('the picture', () => text(s, '[data-testid="ql-natural"]'), 8000).catch(() => null)
  const width = await s.executeScript('return document.querySelector("[data-testid=ql-image]")?.getBoundingClientRect().width')
  check('a PNG shows at its natural size', size?.includes('37 × 23 px') && Math.round(width) === 37, `${size} ${width}`)

  await openTool(s, 'quickLook', { show: true, sessionId: id, target: 'remote', file: { name: 'doc.pdf', path: `${dir}/doc.pdf`, size: 600 } })
  await waitFor('the frame', () => shown(s, '[data-testid="ql-pdf"]'), 8000).catch(() => {})
  const readFrame = () => s.executeScript(`const f = document.querySelector('[data-testid="ql-pdf"]'); const d = f && f.contentDocument;
    return f ? { src: f.src.slice(0, 5), html: d ? d.documentElement.outerHTML.slice(0, 400) : null, height: f.getBoundingClientRect().height } : null`)
  // The viewer loads into the frame after it shows; on a busy machine that takes a while.
  await waitFor('the PDF viewer', async () => /pdfjs/.test((await readFrame())?.html ?? ''), 15000).catch(() => {})
  const frame = await readFrame()
  check('a PDF shows in its frame through the web view\'s own viewer', frame?.src === 'blob:' && /pdfjs/.test(frame.html ?? ''), JSON.stringify(frame))
  fs.writeFileSync(path.join(OUT, 'quick-look-pdf.png'), await screenshot(s))

  await openTool(s, 'quickLook', { show: true, sessionId: id, target: 'remote', file: { name: 'tone.wav', path: `${dir}/tone.wav`, size: 8044 } })
  const media = await waitFor('the audio', () => s.executeScript(`const a = document.querySelector('[data-testid="ql-audio"]');
    return a && (a.error || a.duration > 0) ? { error: a.error && a.error.code, duration: a.duration } : null`), 10000).catch(() => null)
  check('a WAV file plays from its object address through the web view\'s media stack', media && !media.error && Math.abs(media.duration - 0.5) < 0.05, JSON.stringify(media))

  await openTool(s, 'quickLook', { show: true, sessionId: id, target: 'remote', file: { name: 'a.txt', path: `${dir}/a.txt`, size: 13 } })
  const copy = await s.wait(until.elementLocated(By.css('[title="Copy content to clipboard"]')), 8000)
  await copy.click()
  await waitFor('the copy', async () => (await copy.getText()) === 'Copied!', 3000).catch(() => {})
  const pasted = await s.executeAsyncScript('const done = arguments[0]; navigator.clipboard.readText().then(done, (e) => done("failed: " + e))')
  check('Copy writes the text to the clipboard and the page reads it back without a prompt', pasted === 'content of a\n', JSON.stringify(pasted))

  const files = ['a', 'b', 'c', 'd'].map((n) => ({ name: `${n}.txt`, path: `${dir}/${n}.txt`, size: 10 }))
  await openTool(s, 'quickLook', { show: true, sessionId: id, target: 'remote', file: files[0], files, currentIndex: 0, totalCount: 4 })
  await press(s, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN)
  await waitFor('the last file', async () => (await text(s, '[data-testid="ql-position"]')) === '4 of 4', 5000).catch(() => {})
  await waitFor('the preview of the last file', async () => (await text(s, '[data-testid="ql-code"]'))?.includes('content of d'), 10000).catch(() => {})
  await sleep(500)  // a late answer for an earlier file would replace the preview within this time
  const body = await text(s, '[data-testid="ql-code"]')
  check('a fast ArrowDown shows only the last file', body?.includes('content of d') && !/content of [abc]/.test(body), String(body))
  await closeTool(s)
}

async function permissionChecks(s, id, dir) {
  const entry = (name, isDir) => ({ name, path: `${dir}/${name}`, is_dir: isDir, permissions: parseInt(modeOf(`${dir}/${name}`), 8) })
  await openTool(s, 'permissions', { show: true, sessionId: id, item: entry('app.conf', false) })
  const field = await s.wait(until.elementLocated(By.css('[data-testid="perm-octal"]')), 5000)
  await field.clear()
  await field.sendKeys('0640')
  await s.findElement(By.css('[data-testid="perm-apply"]')).click()
  await waitFor('the change', () => shown(s, '[data-testid="perm-success"]'), 8000).catch(() => {})
  check('a change through the dialog matches stat -c %a', modeOf(`${dir}/app.conf`) === '640', modeOf(`${dir}/app.conf`))

  await openTool(s, 'permissions', { show: true, sessionId: id, item: entry('tree', true) })
  const field2 = await s.wait(until.elementLocated(By.css('[data-testid="perm-octal"]')), 5000)
  await field2.clear()
  await field2.sendKeys('0711')
  await s.findElement(By.css('[data-testid="perm-recursive"]')).click()
  await s.findElement(By.css('[data-testid="perm-target-dirs"]')).click()
  await s.findElement(By.css('[data-testid="perm-apply"]')).click()
  await waitFor('the recursive change', () => shown(s, '[data-testid="perm-success"]'), 15000).catch(() => {})
  const modes = ['tree', 'tree/inner', 'tree/f.txt', 'tree/inner/g.txt'].map((p) => modeOf(`${dir}/${p}`))
  check('a recursive dirs-only change leaves file modes alone', JSON.stringify(modes) === '["711","711","644","644"]', JSON.stringify(modes))
  await closeTool(s)
}

suite.run(async ({ open, quit, atExit }) => {
  const sshHome = peers.SSH_HOME
  const { uid, gid } = fs.statSync(sshHome)
  owner = { uid, gid }
  const dir = path.join(sshHome, `e2e-editors-${process.pid}`)
  fs.rmSync(dir, { recursive: true, force: true })
  fs.mkdirSync(dir)
  atExit(() => {
    fs.chmodSync(dir, 0o755)
    fs.rmSync(dir, { recursive: true, force: true })
  })
  own(dir)
  put(`${dir}/app.conf`, 'listen 80;\n')
  put(`${dir}/Dockerfile`, 'FROM debian:12\nRUN echo "hello"\n')
  put(`${dir}/readonly.txt`, 'read only\n', 0o444)
  put(`${dir}/ext.txt`, 'edited outside\n')
  put(`${dir}/sub/db.conf`, 'host=db\nport=5432\n')
  own(`${dir}/sub`)
  put(`${dir}/pic.png`, png(37, 23))
  put(`${dir}/doc.pdf`, pdf())
  put(`${dir}/tone.wav`, wav())
  for (const n of ['a', 'b', 'c', 'd']) put(`${dir}/${n}.txt`, `content of ${n}\n`)
  put(`${dir}/tree/f.txt`, 'f\n')
  put(`${dir}/tree/inner/g.txt`, 'g\n')
  own(`${dir}/tree`)
  own(`${dir}/tree/inner`)
  fs.chmodSync(`${dir}/tree`, 0o755)
  fs.chmodSync(`${dir}/tree/inner`, 0o755)
  const s = await open()
  const id = await connect(s)
  if (id) {
    for (const [name, run] of [['editor', editorChecks], ['external edit', externalEditChecks], ['folder pairing', watcherChecks],
      ['search', searchChecks], ['quick look', quickLookChecks], ['permissions', permissionChecks]]) {
      try {
        await run(s, id, dir)
      } catch (e) {
        check(`${name}: no unexpected error`, false, String((e && e.message) || e))
        fs.writeFileSync(path.join(OUT, `failure-${name.replace(/ /g, '-')}.png`), await screenshot(s))
        await closeTool(s).catch(() => {})
      }
    }
  }
  await quit(s)
})
