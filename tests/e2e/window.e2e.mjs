// End-to-end checks of the real window: the bridge, events, channels, the page policy, the window
// operations (drags with the real pointer), web storage across a restart and the two ways the
// program ends.
// usage: node window.e2e.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run)
import fs from 'node:fs'
import path from 'node:path'
import { isDeepStrictEqual } from 'node:util'
import { By, holdUntil, screenshot, inPage, sleep, until, waitFor, x11 } from './lib/session.mjs'
import { e2eSuite } from './lib/launcher.mjs'

const suite = e2eSuite('e2e-out')
const { out: OUT, check, skip } = suite
const same = (a, b) => isDeepStrictEqual(a, b)

async function pageReady(driver) {
  await driver.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
}

// Streams `total` bytes in messages of `chunk` bytes through a Channel (a test-only command) and
// checks in the page that each message arrived whole, in order, with the right bytes.
function streamThrough(driver, total, chunk) {
  return inPage(driver, async (b, total, chunk) => {
    const chunks = []
    const channel = new b.Channel((bytes) => chunks.push(bytes))
    const reply = await b.invoke('test_stream_channel', { onData: channel, totalBytes: total, chunkBytes: chunk })
    const until = Date.now() + 60000
    const received = () => chunks.reduce((n, c) => n + c.length, 0)
    while (received() < reply.sent && Date.now() < until) await new Promise((r) => setTimeout(r, 20))
    channel.close()
    let offset = 0
    let patternOk = true
    for (const c of chunks) {
      for (let i = 0; i < c.length; i++) if (c[i] !== (offset + i) % 251) { patternOk = false; break }
      offset += c.length
    }
    const sizesOk = chunks.every((c, i) => c.length === (i < chunks.length - 1 ? chunk : total - chunk * (chunks.length - 1)))
    return { reply, received: received(), chunks: chunks.length, patternOk, sizesOk, bytes: chunks[0] instanceof Uint8Array }
  }, total, chunk)
}

async function bridgeChecks(driver) {
  check('the page is our own origin', (await driver.getCurrentUrl()) === 'quillora://localhost/', await driver.getCurrentUrl())
  check('window title', (await driver.getTitle()) === 'Quillora')

  const version = await inPage(driver, (b) => b.getVersion())
  check('the version comes from the shell', version.ok && /^\d+\.\d+\.\d+$/.test(version.value), JSON.stringify(version))

  const built = await inPage(driver, (b) => b.invoke('sftp_reset_cancel_transfers', {}))
  check('a built command resolves', same(built, { ok: true, value: null }), JSON.stringify(built))

  const unknown = await inPage(driver, (b) => b.invoke('no_such_command', {}))
  check('an unknown command rejects with a string', same(unknown, { ok: false, error: 'Command no_such_command not found', type: 'string' }),
    JSON.stringify(unknown))

  const badArg = await inPage(driver, (b) => b.invoke('sftp_cancel_transfer', { transferId: 5 }))
  check('an argument error shows the dispatcher text',
    same(badArg, { ok: false, error: 'invalid args `transferId` for command `sftp_cancel_transfer`: invalid type: integer `5`, expected a string', type: 'string' }),
    JSON.stringify(badArg))

  const events = await inPage(driver, async (b) => {
    const seen = []
    const unlisten = await b.listen('e2e:tick', (e) => seen.push(e.payload.n))
    const other = []
    const unlistenOther = await b.listen('e2e:other', (e) => other.push(e))
    await b.invoke('test_emit_events', { event: 'e2e:tick', count: 500 })
    const until = Date.now() + 20000
    while (seen.length < 500 && Date.now() < until) await new Promise((r) => setTimeout(r, 20))
    const inOrder = seen.length === 500 && seen.every((n, i) => n === i + 1)
    unlisten()
    await b.invoke('test_emit_events', { event: 'e2e:tick', count: 50 })
    await b.invoke('test_emit_events', { event: 'e2e:other', count: 1 })
    const until2 = Date.now() + 20000
    while (other.length < 1 && Date.now() < until2) await new Promise((r) => setTimeout(r, 20))
    unlistenOther()
    return { inOrder, count: seen.length, other: other.length, shape: other[0] }
  })
  check('events arrive in order', events.ok && events.value.inOrder, JSON.stringify(events))
  // Events of one name keep their order with others, so once the later event arrived the earlier
  // ones would have too.
  check('no events after unlisten', events.ok && events.value.count === 500 && events.value.other === 1, JSON.stringify(events))
  check('a listener gets {event, payload}', events.ok && same(events.value.shape, { event: 'e2e:other', payload: { n: 1 } }),
    JSON.stringify(events.value && events.value.shape))

  const stream = await streamThrough(driver, 5000000, 65536)
  const s = stream.value || {}
  check('5 MB stream through a Channel, in order', stream.ok && s.received === 5000000 && s.patternOk && s.bytes &&
    s.chunks === s.reply.chunks && s.sizesOk && s.reply.failed === false, JSON.stringify(stream))
  // Past the end of the ring shared with the page, and messages larger than all of it.
  for (const [total, chunk, what] of [[24 << 20, 1000003, 'wrap around the shared ring'], [20 << 20, 9 << 20, 'are larger than the shared ring']]) {
    const r = await streamThrough(driver, total, chunk)
    const v = r.value || {}
    check(`messages that ${what} arrive whole and in order`, r.ok && v.received === total && v.patternOk && v.sizesOk &&
      v.chunks === v.reply.chunks, JSON.stringify(r))
  }

  const raw = await inPage(driver, async (b) => {
    const v = await b.invoke('test_raw_reply', { size: 70000 })
    return { isBytes: v instanceof Uint8Array, length: v.length, patternOk: Array.from(v).every((x, i) => x === i % 251) }
  })
  check('a raw reply arrives as bytes', same(raw, { ok: true, value: { isBytes: true, length: 70000, patternOk: true } }), JSON.stringify(raw))

  // Byte answers larger than the shared ring come in pieces the page puts back together: one
  // alone, and two at once beside a channel stream, whose pieces interleave.
  const big = await inPage(driver, async (b) => {
    const patternOk = (v, size) => v instanceof Uint8Array && v.length === size && v.every((x, i) => x === i % 251)
    const one = await b.invokeBytes('test_raw_reply', { size: 20 << 20 })
    const streamed = []
    const channel = new b.Channel((bytes) => streamed.push(bytes.length))
    const [a, c, list] = await Promise.all([
      b.invokeBytes('test_raw_reply', { size: 9 << 20 }),
      b.invokeBytes('test_raw_reply', { size: (3 << 20) + 7 }),
      b.invoke('test_byte_list', { size: 70001 }),
      b.invoke('test_stream_channel', { onData: channel, totalBytes: 3 << 20, chunkBytes: 65536 }),
    ])
    channel.close()
    return { one: patternOk(one, 20 << 20), a: patternOk(a, 9 << 20), c: patternOk(c, (3 << 20) + 7),
      list: Array.isArray(list) && list.length === 70001 && list.every((x, i) => x === i % 251), streamed: streamed.length > 0 }
  })
  check('byte answers larger than the ring arrive whole, also several at once',
    same(big, { ok: true, value: { one: true, a: true, c: true, list: true, streamed: true } }), JSON.stringify(big))

  const list = await inPage(driver, async (b) => {
    const v = await b.invoke('test_byte_list', { size: 1000 })
    return Array.isArray(v) && v.length === 1000 && v.every((x, i) => x === i % 251)
  })
  check('a byte-list reply arrives as numbers', same(list, { ok: true, value: true }), JSON.stringify(list))

  // WebKit copies answers out with a script context it drops after 10 s without use; an answer
  // made in a dropped one corrupted the engine's strings and, some equal answers later, ended the
  // program. A call answered after a quiet spell (a long transfer), then many equal answers.
  for (let round = 1; round <= 2; ++round) {
    const quiet = await inPage(driver, async (b) => {
      const late = await b.invoke('test_wait', { ms: 11000 })
      let quick = 0
      for (let i = 0; i < 300; ++i) if ((await b.invoke('test_wait', { ms: 0 })) === null) ++quick
      return { late, quick }
    })
    check(`an answer after a quiet spell, and 300 after it, arrive (round ${round})`,
      same(quiet, { ok: true, value: { late: null, quick: 300 } }), JSON.stringify(quiet))
  }
}

async function policyChecks(driver) {
  const policy = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    const header = async (p) => (await fetch(p)).headers.get('content-security-policy') || '';
    Promise.all([header('/'), header('/200.html'), header('/some/route')]).then(([index, other, route]) => done({
      inlineRan: window.__inlineRan === true,
      runtimeConfig: typeof window.__QUILLORA_RUNTIME__ === 'object',
      index, other, route }));`)
  check('the policy blocks an inline script added at run time', policy.inlineRan === false, JSON.stringify(policy.inlineRan))
  check("the page's own hashed inline script ran", policy.runtimeConfig === true)
  const hashes = (p) => (p.match(/'sha256-[^']+'/g) || [])
  check('pages carry the policy with their hashes', policy.index.startsWith("default-src 'self'") &&
    policy.index.includes("script-src 'self' 'sha256-") && policy.index.includes('object-src') , policy.index)
  check("/200.html has its own last hash", hashes(policy.other).length === hashes(policy.index).length &&
    hashes(policy.other).at(-1) !== hashes(policy.index).at(-1) && same(hashes(policy.other).slice(0, -1), hashes(policy.index).slice(0, -1)))
  check('an unknown route serves the entry page', policy.route === policy.index)

  const away = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const opened = window.open('quillora://localhost/', '_blank');
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:45678/';
    document.body.appendChild(frame);
    location.href = 'http://127.0.0.1:45678/elsewhere';
    // A navigation that was let through would have left the page within this time.
    setTimeout(() => done({ opened: opened === null, href: location.href }), 500);`)
  check('a new window is refused', away.opened === true, JSON.stringify(away))
  check('navigation to another origin is refused', (await driver.getCurrentUrl()) === 'quillora://localhost/', await driver.getCurrentUrl())
  check('one window handle', (await driver.getAllWindowHandles()).length === 1)

  const refused = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.quillora.postMessage({ kind: 'command', cmd: 'sftp_reset_cancel_transfers', args: {}, token: window.__QUILLORA__.token })
      .then((r) => done(String(r)), (e) => done('rejected ' + e));`)
  check('a call posted as an object, not JSON text, is refused even with the page token',
    String(refused).includes('"ok":false') && String(refused).includes("application's own page"), String(refused))
  const refusedText = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const post = (m) => window.webkit.messageHandlers.quillora.postMessage(m).then((r) => String(r), (e) => 'rejected ' + e);
    Promise.all([
      post(JSON.stringify({ kind: 'command', cmd: 'sftp_reset_cancel_transfers', args: {}, token: 'forged' })),
      post('{"kind":"command","token":' + JSON.stringify(window.__QUILLORA__.token)),
      post(JSON.stringify([window.__QUILLORA__.token])),
    ]).then(done);`)
  check('a call posted as JSON text without the page token, or unreadable, is refused',
    refusedText.every((r) => r.includes('"ok":false') && r.includes("application's own page")), JSON.stringify(refusedText))

  const op = await inPage(driver, () => window.webkit.messageHandlers.quillora.postMessage(JSON.stringify({
    kind: 'shell', op: 'window.set_title', args: { title: 'x' }, token: window.__QUILLORA__.token })))
  check('an operation that is not granted is refused', op.ok && String(op.value).includes("Shell operation 'window.set_title' is not allowed"),
    JSON.stringify(op))
}

async function reloadCheck(driver) {
  const key = `reload-${Date.now()}`
  const started = await inPage(driver, async (b, key) => {
    const got = []
    const channel = new b.Channel((bytes) => got.push(bytes))
    b.invoke('test_hold_channel', { onData: channel, key }).catch(() => {})
    const until = Date.now() + 20000
    while (got.length < 3 && Date.now() < until) await new Promise((r) => setTimeout(r, 20))
    return got.length
  }, key)
  check('a held channel delivers before the reload', started.ok && started.value >= 3, JSON.stringify(started))
  await driver.navigate().refresh()
  await pageReady(driver)
  const outcome = await inPage(driver, (b, key) => b.invoke('test_channel_outcome', { key }), key)
  check('after a reload the send fails', outcome.ok && outcome.value.done && outcome.value.failed, JSON.stringify(outcome))
}

// The pointer moves as a hand moves it (real X button and motion events, through x11), so the
// drags the page starts go through GTK and the window manager like a user's.
// Presses at `from`, lets the page start a move (no edge) or a resize drag from `edge` on that
// mousedown, as the title bar and the window edges do, moves to `to` and releases; the new rect.
async function dragWindow(driver, from, to, edge, expected) {
  const rect = () => driver.manage().window().getRect()
  await driver.executeScript('window.__dragEdge = arguments[0]; window.__dragsStarted = 0', edge)
  x11('move', from.x, from.y)
  x11('down')
  try {
    await waitFor('the drag to start', async () => (await driver.executeScript('return window.__dragsStarted')) === 1, 5000)
    const steps = 10
    for (let i = 1; i <= steps; i++) {
      x11('move', Math.round(from.x + ((to.x - from.x) * i) / steps), Math.round(from.y + ((to.y - from.y) * i) / steps))
      await sleep(20)  // paced as a hand moves
    }
    await holdUntil(to, async () => same(await rect(), expected))
  } finally {
    x11('up')
  }
  await waitFor('the window to settle', async () => same(await rect(), expected), 5000).catch(() => {})
  return rect()
}

async function dragChecks(driver) {
  const installed = await inPage(driver, (b) => {
    // First in line, and alone: whatever the interface under the pointer would do is held back.
    const onDown = (e) => {
      e.stopImmediatePropagation()
      e.preventDefault()
      const edge = window.__dragEdge
      ;(edge ? b.appWindow.startResizeDragging(edge) : b.appWindow.startDragging()).then(() => window.__dragsStarted++)
    }
    window.addEventListener('mousedown', onDown, true)
    window.__stopDrags = () => window.removeEventListener('mousedown', onDown, true)
  })
  if (!installed.ok) return check('drag handler installed', false, JSON.stringify(installed))
  try {
    let r = await driver.manage().window().getRect()
    let want = { ...r, x: r.x + 120, y: r.y + 80 }
    let got = await dragWindow(driver, { x: r.x + 700, y: r.y + 20 }, { x: r.x + 820, y: r.y + 100 }, null, want)
    check('start dragging moves the GTK window with the pointer', same(got, want), JSON.stringify({ got, want }))

    r = got
    want = { ...r, width: r.width - 200, height: r.height - 100 }
    const corner = { x: r.x + r.width - 2, y: r.y + r.height - 2 }
    got = await dragWindow(driver, corner, { x: corner.x - 200, y: corner.y - 100 }, 'SouthEast', want)
    check('start resize dragging from a corner resizes the GTK window', same(got, want), JSON.stringify({ got, want }))

    r = got
    want = { ...r, x: r.x - 100, width: r.width + 100 }
    const west = { x: r.x + 1, y: r.y + Math.round(r.height / 2) }
    got = await dragWindow(driver, west, { x: west.x - 100, y: west.y + 40 }, 'West', want)
    check('start resize dragging from an edge moves only that edge', same(got, want), JSON.stringify({ got, want }))

    r = got
    want = { ...r, width: 420, height: 320 }
    const far = { x: r.x + r.width - 2, y: r.y + r.height - 2 }
    got = await dragWindow(driver, far, { x: r.x + 50, y: r.y + 50 }, 'SouthEast', want)
    check('the window cannot be made smaller than 420 x 320', same(got, want), JSON.stringify({ got, want }))
  } finally {
    await driver.executeScript('window.__stopDrags()')
  }
}

async function windowChecks(driver, wm) {
  const rect = await driver.manage().window().getRect()
  check('the window is 1440 x 900', rect.width === 1440 && rect.height === 900, JSON.stringify(rect))
  check('the window is centred', rect.x === (1920 - 1440) / 2 && rect.y === (1080 - 900) / 2, JSON.stringify(rect))
  const shot = await screenshot(driver)
  fs.writeFileSync(path.join(OUT, 'window.png'), shot)
  check('a screenshot of the window is saved', shot.subarray(1, 4).toString() === 'PNG', path.join(OUT, 'window.png'))
  console.log(`screenshot: ${path.join(OUT, 'window.png')}`)

  const resized = await inPage(driver, async (b) => {
    const sizes = []
    const unlisten = await b.appWindow.onResized((size) => sizes.push(size))
    return { unlisten: typeof unlisten, maximized: await b.appWindow.isMaximized() }
  })
  check('is-maximised answers', same(resized, { ok: true, value: { unlisten: 'function', maximized: false } }), JSON.stringify(resized))
  const edge = await inPage(driver, (b) => b.appWindow.startResizeDragging('Up'))
  check('an unknown resize edge is refused', same(edge, { ok: false, error: "Unknown resize edge 'Up'", type: 'string' }), JSON.stringify(edge))
  await dragChecks(driver)

  if (!wm) {
    skip('the window as the window manager sees it, maximise and minimise', 'no window manager (openbox) installed')
    return
  }
  const facts = JSON.parse(x11('window', 'Quillora'))
  check('the window has no frame', facts?.frameless === true, JSON.stringify(facts))
  check('the window has the 128 x 128 icon', same(facts?.iconSizes, [[128, 128]]), JSON.stringify(facts))
  check('the window asks for at least 420 x 320', same(facts?.minSize, [420, 320]), JSON.stringify(facts))
  const max = await inPage(driver, async (b) => {
    const sizes = []
    await b.appWindow.onResized((size) => sizes.push(size))
    await b.appWindow.toggleMaximize()
    const until = Date.now() + 20000
    while (!(await b.appWindow.isMaximized()) && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    while (!sizes.some((s) => s.width > 1440) && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    return { maximized: await b.appWindow.isMaximized(), sizes }
  })
  check('toggle maximise maximises the GTK window', max.ok && max.value.maximized, JSON.stringify(max))
  check('on-resized reports the new size', max.ok && max.value.sizes.some((s) => s.width > 1440), JSON.stringify(max))
  const restored = await inPage(driver, async (b) => {
    await b.appWindow.toggleMaximize()
    const until = Date.now() + 20000
    while ((await b.appWindow.isMaximized()) && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    return b.appWindow.isMaximized()
  })
  check('toggle maximise restores it', same(restored, { ok: true, value: false }), JSON.stringify(restored))
  const min = await inPage(driver, async (b) => {
    await b.appWindow.minimize()
    const until = Date.now() + 20000
    while (!(await b.appWindow.isMinimized()) && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    return b.appWindow.isMinimized()
  })
  check('minimise iconifies the GTK window', same(min, { ok: true, value: true }), JSON.stringify(min))
}

// The window registers its native chooser with the backend: a dialog command shows the real GTK
// dialog (no test chooser is set in this session), and Escape there cancels it, answering null.
async function nativeDialogChecks(driver) {
  const title = 'Select Private Key File (OpenSSH / PuTTY)'
  await inPage(driver, (b) => {
    window.__keyDialog = null
    b.invoke('pick_key_file', {}).then((value) => { window.__keyDialog = { ok: true, value } },
      (error) => { window.__keyDialog = { ok: false, error: String(error) } })
    return true
  })
  const answered = () => driver.executeScript('return window.__keyDialog')
  const chooser = () => JSON.parse(x11('window', title))
  await waitFor('the key chooser or an answer', async () => (await answered()) !== null || chooser() !== null, 15000).catch(() => {})
  check('a dialog command shows the native chooser', chooser() !== null, JSON.stringify(await answered()))
  x11('key', 'Escape')
  await waitFor('the chooser to answer', async () => (await answered()) !== null, 15000).catch(() => {})
  check('Escape in the chooser answers null', same(await answered(), { ok: true, value: null }), JSON.stringify(await answered()))
}

suite.run(async ({ home, wm, open, quit }) => {
  // Session 1: the bridge and the window; it ends with the page's own close button operation.
  let s = await open()
  await bridgeChecks(s)
  await policyChecks(s)
  await reloadCheck(s)
  await s.executeScript("localStorage.setItem('quillora_e2e', 'kept')")
  await windowChecks(s, wm)
  if (wm) await nativeDialogChecks(s)
  else skip('the native chooser', 'no window manager (openbox) installed')
  check('the page maps the ring it shares with the host', fs.readFileSync(home.logFile, 'utf8').includes('The page mapped the channel ring'))
  // The answer may not get out before the window goes.
  await inPage(s, (b) => b.appWindow.close()).catch(() => {})
  check('closing the window ends the program with 0', (await s.exitStatus()) === 0)
  await s.quit().catch(() => {})

  // Session 2: after a restart, web storage is still there; ending the session closes the window.
  s = await open()
  check('localStorage survives a restart', (await s.executeScript("return localStorage.getItem('quillora_e2e')")) === 'kept')
  await quit(s, 'ending the session ends the program with 0')

  // Session 3: exit_app.
  s = await open()
  const before = fs.existsSync(home.logFile) ? fs.readFileSync(home.logFile, 'utf8').length : 0
  inPage(s, (b) => b.invoke('exit_app', {})).catch(() => {})
  check('exit_app ends the program with 0', (await s.exitStatus()) === 0)
  const log = fs.readFileSync(home.logFile, 'utf8').slice(before)
  check('exit_app logs its Debug line',
    /\]\[app_lib::commands::sftp\]\[DEBUG\] exit_app invoked\. Cleaning up active watchers and exiting application\.\n/.test(log))
  await s.quit().catch(() => {})
})
