import { getSystemFonts, sshDisconnect, sshListSessions, sshWriteStdin, vaultLoadFile } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import TerminalLayer from '@/components/TerminalLayer.vue'
import { cdCommand, neighbourSession, useShell } from '@/composables/shell'
import { useSettingsStore } from '@/stores/settings'
import { useSshStore } from '@/stores/ssh'
import { publishKeymapAction } from '@/utils/shortcuts'
import App from './App.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

type Info = { session_id: string; host: string; port: number; username: string; protocol: string }
let open: Info[] = []
const info = (id: string, protocol = 'sftp'): Info => ({
  session_id: id,
  host: `h-${id}`,
  port: 22,
  username: 'u',
  protocol,
})

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  document.documentElement.removeAttribute('style')
  document.body.innerHTML = ''
  fakeBridge.reset()
  open = []
  fakeBridge.handle(getSystemFonts, () => [])
  fakeBridge.handle(sshListSessions, () => open)
  fakeBridge.handle(vaultLoadFile, () => null)
  fakeBridge.handle(sshWriteStdin, () => null)
  fakeBridge.handle(sshDisconnect, () => null)
  delete (window as { __QUILLORA__?: unknown }).__QUILLORA__
})

async function start() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const app = mount(App, { global: { plugins: [pinia] }, attachTo: document.body })
  await flushPromises()
  const view = () =>
    app.find('[data-testid="layer-files"]').classes().includes('app-layer--front') ? 'sftp' : 'terminal'
  return { app, pinia, view }
}
const key = (init: KeyboardEventInit, target: EventTarget = window) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))

describe('start-up', () => {
  it('applies the stored theme and text scale and restores the sessions', async () => {
    localStorage.setItem('quillora_theme_id', 'nord')
    localStorage.setItem('quillora_ui_font_size', '18')
    open = [info('s1', 'ftp')]
    const { app, pinia } = await start()
    const root = document.documentElement
    expect([
      root.style.getPropertyValue('--color-bg-app'),
      root.style.getPropertyValue('--ui-font-scale'),
      root.classList.contains('dark'),
    ]).toEqual(['#2e3440', '1.5', true])
    // The file browser's own listings start beside these.
    const startUp = fakeBridge.calls
      .map((c) => c.cmd)
      .filter((c) => c !== getSystemFonts.commandName && !c.startsWith('sftp_'))
    expect(startUp.slice(0, 2)).toEqual([vaultLoadFile.commandName, sshListSessions.commandName])
    expect((pinia.state.value.ssh as { activeSessionId: string }).activeSessionId).toBe('s1')
    expect(fakeBridge.window.ready).toBe(true)
    app.unmount()
  })

  it.each([
    ['sftp', [], 'sftp'],
    ['terminal', [info('f', 'ftp')], 'sftp'],
    ['terminal', [info('s')], 'terminal'],
    [null, [], 'terminal'],
  ])('starts with stored view %s and sessions %j in %s', async (stored, sessions, want) => {
    if (stored) localStorage.setItem('quillora_active_tab', stored)
    open = sessions
    const { app, view } = await start()
    expect(view()).toBe(want)
    app.unmount()
  })

  it('shows the empty state with no sessions and the FTP notice for an FTP session', async () => {
    const first = await start()
    expect(first.app.find('[data-testid="empty-state"]').text()).toContain('No Active SSH / FTP Session')
    first.app.unmount()
    open = [info('f', 'ftps')]
    const { app } = await start()
    expect(app.find('[data-testid="ftp-notice"] h2').text()).toBe('FTPS Session Active')
    expect(app.find('[data-session-id="f"]').attributes('title')).toBe('u@h-f:22 (FTPS) • Ctrl+Tab to switch')
    app.unmount()
  })
})

describe('actions and keys', () => {
  it('runs one action arriving from the terminal and from the bus within 150 ms once', async () => {
    open = [info('s')]
    const { app, view } = await start()
    app.findComponent(TerminalLayer).vm.$emit('action', 'toggleView')
    publishKeymapAction('toggleView')
    await flushPromises()
    expect(view()).toBe('sftp')
    expect(localStorage.getItem('quillora_active_tab')).toBe('sftp')
    app.unmount()
  })

  it('keeps FTP sessions out of the terminal view', async () => {
    open = [info('f', 'ftp')]
    const { app, view } = await start()
    key({ key: '1', code: 'Digit1', altKey: true })
    key({ key: '`', code: 'Backquote', ctrlKey: true })
    await flushPromises()
    expect(view()).toBe('sftp')
    await app.find('[data-testid="view-terminal"]').trigger('click')
    expect([view(), app.find('[data-testid="ftp-notice"]').isVisible()]).toEqual(['terminal', true])
    app.unmount()
  })

  it('switches sessions with Ctrl+Tab in a text field, where other shortcuts stay with the field', async () => {
    open = [info('a'), info('b'), info('c')]
    const { app, pinia, view } = await start()
    const input = document.createElement('input')
    document.body.appendChild(input)
    const ssh = useSshStore(pinia)
    key({ key: 'Tab', code: 'Tab', ctrlKey: true }, input)
    expect(ssh.activeSessionId).toBe('b')
    key({ key: '2', code: 'Digit2', altKey: true }, input)
    await flushPromises()
    expect(view()).toBe('terminal')
    app.unmount()
  })

  it('toggles the settings with Ctrl+Shift+P even after openKeymap was changed', async () => {
    localStorage.setItem('quillora_keymaps', JSON.stringify({ openKeymap: 'F1' }))
    const { app, pinia } = await start()
    const settings = useSettingsStore(pinia)
    key({ key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true })
    expect([settings.isSettingsModalOpen, settings.settingsModalTab]).toEqual([true, 'keymap'])
    await new Promise((r) => setTimeout(r, 160))
    key({ key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true })
    expect(settings.isSettingsModalOpen).toBe(false)
    app.unmount()
  })

  it.each([
    [['a', 'b', 'c'], 'c', 1, 'a'],
    [['a', 'b', 'c'], 'a', -1, 'c'],
    [['a', 'b', 'c'], 'b', 1, 'c'],
    [['a', 'b'], 'gone', 1, 'a'],
    [['a', 'b'], 'gone', -1, 'a'],
    [['a', 'b', 'c'], null, -1, 'b'],
    [['a'], 'a', 1, undefined],
  ])('from %j at %s stepping %i selects %s', (ids, active, step, want) => {
    expect(neighbourSession(ids, active, step as 1 | -1)).toBe(want)
  })
})

describe('terminal here', () => {
  it('writes the quoted cd line to the target session and shows the terminal', async () => {
    expect(cdCommand("/srv/it's here")).toBe("cd '/srv/it'\\''s here'\n")
    const pinia = createPinia()
    setActivePinia(pinia)
    let shell!: ReturnType<typeof useShell>
    mount(defineComponent({ setup: () => ((shell = useShell()), () => null) }), { global: { plugins: [pinia] } })
    open = [info('a'), info('b')]
    await useSshStore(pinia).restoreSessions()
    shell.view.value = 'sftp'
    await shell.openTerminalHere("/srv/it's here", 'b')
    expect([shell.view.value, useSshStore(pinia).activeSessionId]).toEqual(['terminal', 'b'])
    expect(fakeBridge.calls.filter((c) => c.cmd === sshWriteStdin.commandName).map((c) => c.args)).toEqual([
      { sessionId: 'b', data: "cd '/srv/it'\\''s here'\n" },
    ])
  })
})

describe('window frame', () => {
  it('has the eight resize strips only while the window is not maximised, and its buttons drive the window', async () => {
    ;(window as { __QUILLORA__?: unknown }).__QUILLORA__ = { token: 't' }
    const { app } = await start()
    const strips = () => app.findAll('[data-edge]').map((e) => e.attributes('data-edge'))
    expect(strips()).toEqual(['North', 'South', 'West', 'East', 'NorthWest', 'NorthEast', 'SouthWest', 'SouthEast'])
    await app.find('[data-testid="window-maximize"]').trigger('click')
    await flushPromises()
    expect([
      fakeBridge.window.maximized,
      strips(),
      app.find('[data-testid="window-maximize"]').attributes('title'),
    ]).toEqual([true, [], 'Restore'])
    fakeBridge.window.maximized = false
    fakeBridge.emit('window:resized', { width: 1000, height: 700 })
    await flushPromises()
    expect(strips().length).toBe(8)
    await app.find('[data-testid="window-minimize"]').trigger('click')
    await app.find('[data-testid="window-close"]').trigger('click')
    expect([fakeBridge.window.minimized, fakeBridge.window.closed]).toEqual([true, true])
    app.unmount()
  })
})

describe('a server that hangs up', () => {
  it('turns its tab amber at once, shown or not, and the terminal view shows the banner of the shown one', async () => {
    open = [info('a'), info('b')]
    localStorage.setItem('quillora_active_session_id', 'b')
    const { app } = await start()
    const status = () =>
      app
        .findAll('[data-testid="session-tabs"] [data-session-id]')
        .map((t) => `${t.attributes('data-session-id')}:${t.attributes('data-status')}`)
    const banner = () => app.find('[data-testid="layer-terminal"] [data-testid="connection-banner"]')
    // The file browser, which runs the connection watch, loads on its own; on a busy machine that
    // can take seconds, so the waits below are bounded at 20 s.
    for (let i = 0; i < 1000 && !app.find('[data-testid="browser"]').exists(); i++) {
      await new Promise((r) => setTimeout(r, 20))
      await flushPromises()
    }
    fakeBridge.emit('ssh:connection_lost:a', null)
    await flushPromises()
    expect([status(), banner().exists()]).toEqual([['a:lost', 'b:connected'], false])
    fakeBridge.emit('ssh:connection_lost:b', null)
    await flushPromises()
    expect(status()).toEqual(['a:lost', 'b:lost'])
    // The watch raises the banner on its own turn, later on a busy machine.
    for (let i = 0; i < 1000 && !banner().exists(); i++) {
      await new Promise((r) => setTimeout(r, 20))
      await flushPromises()
    }
    expect(banner().text()).toMatch(/SFTP Connection Dropped.*Auto-reconnecting in 5s.*Reconnect Now/)
    // The other lost tab brings its own banner when it is shown.
    await app.find('[data-session-id="a"]').trigger('click')
    await flushPromises()
    expect(banner().exists()).toBe(true)
    app.unmount()
  })
})
