import { getSystemFonts, sshAttachStdout, sshGetHistory, sshResizePty, sshWriteStdin } from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge, type Channel } from '@/bridge/fake'
import { subscribeKeymapAction } from '@/utils/shortcuts'
import { useSettingsStore } from '@/stores/settings'
import SshTerminal from './SshTerminal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

// A stand-in for the widget: it records what it is given and finishes each write a tick later.
const widget = vi.hoisted(() => ({
  size: { cols: 120, rows: 40 },
  terms: [] as any[],
}))
vi.mock('@xterm/xterm', () => {
  class Terminal {
    cols = 80
    rows = 24
    options: Record<string, unknown>
    writes: (string | Uint8Array)[] = []
    keyHandler: (e: KeyboardEvent) => boolean = () => true
    dataListeners: ((d: string) => void)[] = []
    selection = ''
    pasted: string[] = []
    disposed = false
    constructor(options: Record<string, unknown>) {
      this.options = { ...options }
      widget.terms.push(this)
    }
    loadAddon(addon: { activate(t: unknown): void }) {
      addon.activate(this)
    }
    open() {}
    focus() {}
    clear() {}
    dispose() {
      this.disposed = true
    }
    write(data: string | Uint8Array, done?: () => void) {
      this.writes.push(data)
      if (done) setTimeout(done)
    }
    attachCustomKeyEventHandler(h: (e: KeyboardEvent) => boolean) {
      this.keyHandler = h
    }
    onData(l: (d: string) => void) {
      this.dataListeners.push(l)
      return { dispose() {} }
    }
    onBinary() {
      return { dispose() {} }
    }
    getSelection() {
      return this.selection
    }
    paste(text: string) {
      this.pasted.push(text)
    }
    get text() {
      return this.writes.map((w) => (typeof w === 'string' ? w : new TextDecoder().decode(w))).join('')
    }
  }
  return { Terminal }
})
vi.mock('@xterm/addon-fit', () => ({
  FitAddon: class {
    term: any
    activate(t: unknown) {
      this.term = t
    }
    fit() {
      Object.assign(this.term, widget.size)
    }
  },
}))

const enc = (s: string) => new TextEncoder().encode(s)
const term = () => widget.terms.at(-1)
const resizes = () =>
  fakeBridge.calls.filter((c) => c.cmd === sshResizePty.commandName).map((c) => [c.args.cols, c.args.rows])
const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 20))
  }
}

let visible = true
let wrapper: VueWrapper | null = null

function key(type: string, init: KeyboardEventInit) {
  return new KeyboardEvent(type, { cancelable: true, bubbles: true, ...init })
}

async function start(props: Record<string, unknown> = {}) {
  wrapper = mount(SshTerminal, { props: { sessionId: 's1', ...props }, attachTo: document.body })
  await settle()
  return wrapper
}

beforeEach(() => {
  localStorage.clear()
  fakeBridge.reset()
  fakeBridge.handle(getSystemFonts, () => [])
  fakeBridge.handle(sshAttachStdout, () => enc('history$ '))
  fakeBridge.handle(sshResizePty, () => null)
  fakeBridge.handle(sshWriteStdin, () => null)
  setActivePinia(createPinia())
  widget.terms.length = 0
  widget.size = { cols: 120, rows: 40 }
  visible = true
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => (visible ? 800 : 0))
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(() => (visible ? 600 : 0))
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
})

describe('output', () => {
  it('shows chunks that came before the attach answered after the history, in order', async () => {
    let answer!: (v: Uint8Array) => void
    let channel!: Channel<unknown>
    fakeBridge.handle(sshAttachStdout, (args) => {
      channel = args.onData as Channel<unknown>
      return new Promise((r) => (answer = r))
    })
    await start()
    channel.onmessage(enc('one '))
    channel.onmessage([116, 119, 111, 32])
    answer(enc('history '))
    await settle()
    channel.onmessage(enc('three'))
    await settle()
    expect(term().text).toBe('history one two three')
  })

  it('falls back to the history text and the stdout event when the channel is refused', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fakeBridge.handle(sshAttachStdout, () => Promise.reject("Session 's1' not found"))
    fakeBridge.handle(sshGetHistory, () => 'old output\r\n')
    await start()
    fakeBridge.emit('ssh:stdout:s1', 'live é')
    await settle()
    expect(term().text).toBe('old output\r\nlive é')
    expect(warn).toHaveBeenCalledWith(
      'Binary stdout channel unavailable, falling back to event stream:',
      "Session 's1' not found",
    )
  })

  it('writes the red end line and reports the exit when the remote shell ends', async () => {
    const w = await start()
    fakeBridge.emit('ssh:exit:s1', null)
    expect(term().text).toMatch(/\r\n\x1b\[31m\[Session disconnected by remote host\]\x1b\[0m\r\n$/)
    expect(w.emitted('exit')).toHaveLength(1)
  })

  it('drops everything after teardown, a late attach answer included', async () => {
    let answer!: (v: Uint8Array) => void
    let channel!: Channel<unknown>
    fakeBridge.handle(sshAttachStdout, (args) => {
      channel = args.onData as Channel<unknown>
      return new Promise((r) => (answer = r))
    })
    const w = await start()
    const t = term()
    w.unmount()
    wrapper = null
    answer(enc('late'))
    channel.onmessage(enc('later'))
    await settle()
    expect([t.writes, t.disposed, channel.closed, fakeBridge.listenerCount('ssh:exit:s1')]).toEqual([[], true, true, 0])
  })
})

describe('size', () => {
  it('sends the measured size once, and nothing while hidden', async () => {
    visible = false
    const w = await start({ active: false })
    expect(resizes()).toEqual([])
    visible = true
    await w.setProps({ active: true })
    await settle()
    expect(resizes()).toEqual([[120, 40]])
    expect(w.emitted('resize')).toEqual([[{ cols: 120, rows: 40 }]])
    expect(w.find('[data-testid="ssh-terminal"]').attributes()).toMatchObject({ 'data-cols': '120', 'data-rows': '40' })
  })

  it('never sends 10 columns or 2 rows, nor the same size twice', async () => {
    await start()
    const settings = useSettingsStore()
    for (const size of [
      { cols: 10, rows: 40 },
      { cols: 120, rows: 2 },
      { cols: 120, rows: 40 },
      { cols: 90, rows: 30 },
    ]) {
      widget.size = size
      settings.terminalFontSize += 1
      await settle()
    }
    expect(resizes()).toEqual([
      [120, 40],
      [90, 30],
    ])
    expect(term().options.fontSize).toBe(17)
  })
})

describe('keys', () => {
  it('passes Tab to the shell and turns Ctrl+Tab into one action on the bus', async () => {
    const w = await start()
    const published: string[] = []
    const leave = subscribeKeymapAction((a) => published.push(a))
    const tab = key('keydown', { key: 'Tab', code: 'Tab' })
    const ctrlTab = key('keydown', { key: 'Tab', code: 'Tab', ctrlKey: true })
    expect(term().keyHandler(tab)).toBe(true)
    expect(term().keyHandler(ctrlTab)).toBe(false)
    expect(term().keyHandler(key('keyup', { key: 'Tab', code: 'Tab', ctrlKey: true }))).toBe(true)
    expect([tab.defaultPrevented, ctrlTab.defaultPrevented]).toEqual([false, true])
    expect([w.emitted('action'), published]).toEqual([[['nextSession']], ['nextSession']])
    // a file-pane action (F5 refresh) is the shell's own key here
    expect(term().keyHandler(key('keydown', { key: 'F5', code: 'F5' }))).toBe(true)
    leave()
  })

  it('leaves Ctrl+C and Ctrl+V to the shell', async () => {
    await start()
    expect(term().keyHandler(key('keydown', { key: 'c', code: 'KeyC', ctrlKey: true }))).toBe(true)
    expect(term().keyHandler(key('keydown', { key: 'v', code: 'KeyV', ctrlKey: true }))).toBe(true)
  })

  it('pastes once with Ctrl+Shift+V although the web view raises its own paste event', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { readText: async () => 'pasted', writeText: vi.fn() },
    })
    const w = await start()
    for (const type of ['keydown', 'keypress', 'keyup'])
      term().keyHandler(key(type, { key: 'V', code: 'KeyV', ctrlKey: true, shiftKey: true }))
    const own = new Event('paste', { bubbles: true, cancelable: true })
    w.find('[data-testid="ssh-terminal"]').element.dispatchEvent(own)
    await settle()
    expect([term().pasted, own.defaultPrevented]).toEqual([['pasted'], true])
  })

  it('copies the selection with Ctrl+Shift+C', async () => {
    const writeText = vi.fn(async () => {})
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText, readText: vi.fn() } })
    await start()
    term().selection = 'picked'
    expect(term().keyHandler(key('keydown', { key: 'C', code: 'KeyC', ctrlKey: true, shiftKey: true }))).toBe(false)
    await settle()
    expect(writeText).toHaveBeenCalledWith('picked')
  })

  it('zooms with Ctrl and +, -, 0 and with Ctrl and the wheel', async () => {
    const w = await start()
    const settings = useSettingsStore()
    term().keyHandler(key('keydown', { key: '=', code: 'Equal', ctrlKey: true }))
    term().keyHandler(key('keyup', { key: '=', code: 'Equal', ctrlKey: true }))
    expect(settings.terminalFontSize).toBe(14)
    const el = w.find('[data-testid="ssh-terminal"]').element
    // the test DOM's wheel events carry no modifier flags of their own
    const wheel = (deltaY: number) =>
      Object.defineProperty(new WheelEvent('wheel', { deltaY, cancelable: true }), 'ctrlKey', { value: true })
    el.dispatchEvent(wheel(-1))
    expect(settings.terminalFontSize).toBe(15)
    el.dispatchEvent(wheel(1))
    term().keyHandler(key('keydown', { key: '-', code: 'Minus', ctrlKey: true }))
    expect(settings.terminalFontSize).toBe(13)
    settings.terminalFontSize = 20
    term().keyHandler(key('keydown', { key: '0', code: 'Digit0', ctrlKey: true }))
    expect(settings.terminalFontSize).toBe(13)
  })

  it('sends typed text to the session', async () => {
    await start()
    for (const l of term().dataListeners) l('ls\r')
    await settle()
    expect(fakeBridge.calls.filter((c) => c.cmd === sshWriteStdin.commandName).map((c) => c.args)).toEqual([
      { sessionId: 's1', data: 'ls\r' },
    ])
  })
})

describe('a server that hangs up', () => {
  it('sends no key while down and says so once; the reconnect keeps the lines, adds one, and follows the new session', async () => {
    const channels: Record<string, Channel<unknown>> = {}
    fakeBridge.handle(sshAttachStdout, (args) => {
      channels[args.sessionId as string] = args.onData as Channel<unknown>
      return enc(args.sessionId === 's1' ? 'old$ ' : 'new$ ')
    })
    const w = await start()
    const typed = (text: string) => term().dataListeners.forEach((l: (d: string) => void) => l(text))
    const stdin = () =>
      fakeBridge.calls
        .filter((c) => c.cmd === sshWriteStdin.commandName)
        .map((c) => `${c.args.sessionId}:${c.args.data}`)
    channels.s1.onmessage(enc('mark-42\r\n'))
    await w.setProps({ down: true })
    typed('touch /tmp/marker\r')
    typed('x')
    await settle()
    const downText = term().text
    expect(stdin()).toEqual([])
    expect(downText.split('[Connection lost: keys typed now are not sent]')).toHaveLength(2)

    const sizes = resizes().length
    await w.setProps({ sessionId: 's2', down: false })
    await settle()
    // Late output of the old session is not the new one's.
    channels.s1.onmessage(enc('stale'))
    channels.s2.onmessage(enc('live'))
    typed('pwd\r')
    await settle()
    const text = term().text
    expect(text.startsWith('old$ mark-42\r\n')).toBe(true)
    expect(text).toMatch(/\[Session reconnected\]\x1b\[0m\r\nnew\$ live$/)
    expect([stdin(), channels.s1.closed, resizes().length - sizes]).toEqual([['s2:pwd\r'], true, 1])
    expect(['ssh:exit:s1', 'ssh:exit:s2'].map((e) => fakeBridge.listenerCount(e))).toEqual([0, 1])
  })
})
