import {
  sftpGetDefaultLocalPath,
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
  sftpPing,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import { useSftpStore } from '@/stores/sftp'
import { useSshStore } from '@/stores/ssh'
import SftpBrowser from './SftpBrowser.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const entry = (name: string, is_dir = false, folder = '/srv') => ({
  name,
  path: `${folder}/${name}`,
  is_dir,
  is_symlink: false,
  symlink_target: null,
  size: 3,
  modified: 0,
  permissions: 0o644,
  owner: 'u',
  group: 'u',
})
let pings: boolean[] = []

beforeEach(() => {
  localStorage.clear()
  fakeBridge.reset()
  pings = []
  fakeBridge.handle(sftpGetDefaultLocalPath, () => '/home/u')
  fakeBridge.handle(sftpListLocal, ({ dirPath }) => [
    dirPath || '/home/u',
    [entry('docs', true, '/home/u'), entry('a.txt', false, '/home/u')],
  ])
  fakeBridge.handle(sftpListRemote, ({ path }) => [
    path === '.' ? '/srv' : path,
    [entry('www', true), entry('r1.txt'), entry('r2.txt')],
  ])
  fakeBridge.handle(sftpGetGitStatus, () => ({ is_repo: false, root: null, branch: null, files: {} }))
  fakeBridge.handle(sftpGetRemoteGitStatus, () => ({ is_repo: false, root: null, branch: null, files: {} }))
  fakeBridge.handle(sftpPing, () => pings.shift() ?? true)
  setActivePinia(createPinia())
})

async function browser() {
  const ssh = useSshStore()
  ssh.sessions = [
    {
      sessionId: 's1',
      host: 'h',
      port: 22,
      username: 'u',
      protocol: 'sftp',
      status: 'connected',
      allowInvalidCerts: false,
    },
  ]
  const w = mount(SftpBrowser, { props: { sessionId: 's1', active: true }, attachTo: document.body })
  await flushPromises()
  await nextTick()
  return w
}
const names = (w: ReturnType<typeof mount>, pane: string) =>
  w.findAll(`[data-testid="${pane}-pane"] tr[id^="${pane}-row-"]:not([id$="-parent"])`).map((r) => r.text())
const key = (init: KeyboardEventInit) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))

describe('the browser window', () => {
  it('lists both panes, and F5 pings before it lists the server again', async () => {
    const w = await browser()
    expect(names(w, 'local').join('|')).toMatch(/docs.*\|.*a\.txt/)
    expect(names(w, 'remote').join('|')).toMatch(/www.*\|.*r1\.txt.*\|.*r2\.txt/)
    fakeBridge.calls.length = 0
    key({ key: 'F5' })
    await flushPromises()
    expect(fakeBridge.calls.map((c) => c.cmd).filter((c) => !c.includes('git'))).toEqual([
      sftpPing.commandName,
      sftpListRemote.commandName,
    ])
    w.unmount()
  })

  it('a right click opens the menu for that row; Rename opens the rename dialog', async () => {
    const w = await browser()
    const row = w.findAll('[data-testid="remote-pane"] tr[id^="remote-row-"]').find((r) => r.text().includes('r1.txt'))!
    await row.trigger('contextmenu', { clientX: 300, clientY: 300 })
    expect(w.find('[data-testid="context-menu-heading"]').text()).toContain('r1.txt')
    await w.find('[data-event="rename"]').trigger('click')
    await nextTick()
    expect(w.find('[data-testid="context-menu"]').exists()).toBe(false)
    expect(document.body.textContent).toContain('Rename')
    w.unmount()
  })

  it("a new session opens in its profile's folder; coming back to it keeps the folder the user went to", async () => {
    const ssh = useSshStore()
    ssh.sessions = [
      {
        sessionId: 's1',
        host: 'h',
        port: 22,
        username: 'u',
        protocol: 'sftp',
        status: 'connected',
        allowInvalidCerts: false,
        defaultRemotePath: '/srv/www',
      },
      {
        sessionId: 's2',
        host: 'h2',
        port: 22,
        username: 'u',
        protocol: 'sftp',
        status: 'connected',
        allowInvalidCerts: false,
      },
    ]
    const listed = () =>
      fakeBridge.calls
        .filter((c) => c.cmd === sftpListRemote.commandName)
        .map((c) => `${c.args.sessionId}:${c.args.path}`)
    const w = mount(SftpBrowser, { props: { sessionId: 's1', active: true }, attachTo: document.body })
    await flushPromises()
    expect(listed()).toEqual(['s1:/srv/www'])
    await useSftpStore().listing.fetchRemoteDir('s1', '/srv/logs')
    await w.setProps({ sessionId: 's2' })
    await flushPromises()
    fakeBridge.calls.length = 0
    await w.setProps({ sessionId: 's1' })
    await flushPromises()
    expect(useSftpStore().listing.remotePath).toBe('/srv/logs')
    w.unmount()
  })

  it('a server that hangs up on the shown session brings the banner at once; "Reconnect Now" brings it back', async () => {
    const w = await browser()
    const banner = () => w.find('[data-testid="connection-banner"]')
    fakeBridge.emit('ssh:connection_lost:s2', null)
    await nextTick()
    expect(banner().exists()).toBe(false)
    fakeBridge.emit('ssh:connection_lost:s1', null)
    await nextTick()
    expect(banner().text()).toContain('SFTP Connection Dropped')
    expect(banner().text()).toContain('Auto-reconnecting in 5s')

    const ssh = useSshStore()
    const reconnect = vi.spyOn(ssh, 'reconnect').mockImplementation(async () => {
      ssh.sessions = [{ ...ssh.sessions[0], sessionId: 's3', status: 'connected' }]
      return 's3'
    })
    await w.find('[data-testid="banner-reconnect"]').trigger('click')
    await flushPromises()
    expect(reconnect).toHaveBeenCalledWith('s1')
    expect(banner().exists()).toBe(false)
    await w.setProps({ sessionId: 's3' })
    await flushPromises()
    expect(names(w, 'remote').join('|')).toMatch(/r1\.txt/)
    // The session left behind is no longer heard; the new one is.
    fakeBridge.emit('ssh:connection_lost:s1', null)
    await nextTick()
    expect(banner().exists()).toBe(false)
    fakeBridge.emit('ssh:connection_lost:s3', null)
    await nextTick()
    expect(banner().exists()).toBe(true)
    w.unmount()
    expect([
      fakeBridge.listenerCount('ssh:connection_lost:s1'),
      fakeBridge.listenerCount('ssh:connection_lost:s3'),
    ]).toEqual([0, 0])
  }, 30_000)

  it('a stored split outside 20 to 80 is ignored', async () => {
    localStorage.setItem('quillora_left_pane_percent', '90')
    const w = await browser()
    expect(w.find('[data-testid="local-pane"]').attributes('style')).toContain('50%')
    w.unmount()
  })
})
