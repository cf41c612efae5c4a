import {
  getSystemFonts,
  sftpListDirWatchers,
  sftpStartDirWatcher,
  sftpStopDirWatcher,
  sftpToggleDirWatcher,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import {
  applyWatcherEvent,
  splitPatterns,
  useDirWatcherStore,
  type DirWatcherEvent,
  type DirWatcherStatus,
} from '@/stores/dirWatcher'
import { useSettingsStore } from '@/stores/settings'
import SftpDirWatcherModal from './SftpDirWatcherModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const pairing = (id: string, over: Partial<DirWatcherStatus> = {}): DirWatcherStatus => ({
  id,
  session_id: 's1',
  local_dir: `/home/u/${id}`,
  remote_dir: `/srv/${id}`,
  enabled: true,
  ignore_patterns: [],
  last_sync_time: null,
  last_synced_file: null,
  status: 'watching',
  error: null,
  files_uploaded: 0,
  ...over,
})
const event = (
  watcher: string,
  status: DirWatcherEvent['status'],
  over: Partial<DirWatcherEvent> = {},
): DirWatcherEvent => ({
  watcher_id: watcher,
  session_id: 's1',
  filename: 'app.js',
  relative_path: 'src/app.js',
  remote_path: '/srv/src/app.js',
  status,
  error: null,
  timestamp: 1700000000,
  ...over,
})
const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

let backend: DirWatcherStatus[] = []
beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  fakeBridge.reset()
  backend = []
  fakeBridge.handle(getSystemFonts, () => [])
  fakeBridge.handle(sftpListDirWatchers, ({ sessionId }) =>
    backend.filter((p) => !sessionId || p.session_id === sessionId),
  )
  fakeBridge.handle(sftpStopDirWatcher, () => null)
  document.body.innerHTML = ''
})

describe('watcher events', () => {
  it.each<[string, DirWatcherStatus, DirWatcherEvent, Partial<DirWatcherStatus>]>([
    [
      'uploaded counts and clears an error',
      pairing('w', { status: 'error', error: 'x', files_uploaded: 1 }),
      event('w', 'uploaded'),
      { files_uploaded: 2, last_synced_file: 'app.js', last_sync_time: 1700000000, status: 'watching', error: null },
    ],
    [
      'error with its text',
      pairing('w'),
      event('w', 'error', { error: 'Permission denied' }),
      { status: 'error', error: 'Permission denied' },
    ],
    ['error without a text', pairing('w'), event('w', 'error'), { status: 'error', error: 'Upload failed' }],
    ['syncing', pairing('w', { files_uploaded: 3 }), event('w', 'syncing'), { status: 'syncing', files_uploaded: 3 }],
  ])('%s', (_name, before, ev, expected) => {
    expect(applyWatcherEvent(before, ev)).toMatchObject(expected)
  })

  it('updates the pairing of any session, keeps lastSyncEvent for unknown ones, subscribes once', async () => {
    backend = [pairing('a'), pairing('b', { session_id: 's2' })]
    const store = useDirWatcherStore()
    await Promise.all([store.init(), store.init()])
    expect(fakeBridge.listenerCount('dir-watcher:event')).toBe(1)
    fakeBridge.emit('dir-watcher:event', event('b', 'uploaded'))
    fakeBridge.emit('dir-watcher:event', event('b', 'uploaded'))
    fakeBridge.emit('dir-watcher:event', event('ghost', 'uploaded', { filename: 'g' }))
    expect(store.pairings.map((p) => [p.id, p.files_uploaded, p.status])).toEqual([
      ['a', 0, 'watching'],
      ['b', 2, 'watching'],
    ])
    expect(store.lastSyncEvent?.filename).toBe('g')

    await store.loadPairings('s1')
    expect(store.pairings.map((p) => p.id)).toEqual(['a'])
  })

  it.each([
    ['node_modules, , *.log', ['node_modules', '*.log']],
    ['', []],
    ['  ,  ', []],
    ['.git,dist', ['.git', 'dist']],
  ])('splits %j into %j', (text, list) => {
    expect(splitPatterns(text)).toEqual(list)
  })
})

describe('directory watcher dialog', () => {
  const open = (props: Record<string, unknown> = {}) =>
    mount(SftpDirWatcherModal, {
      props: { show: true, sessionId: 's1', initialLocalDir: '/home/u/app', initialRemoteDir: '/srv/app', ...props },
      attachTo: document.body,
    })

  it('prefills the fields and starts with the trimmed folders and the pattern list, a cleared field sending []', async () => {
    useSettingsStore().transferIgnorePatterns = ['.git', '*.log']
    fakeBridge.handle(sftpStartDirWatcher, (a) =>
      pairing('new', { local_dir: a.localDir as string, remote_dir: a.remoteDir as string }),
    )
    const w = open()
    await flushPromises()
    expect((w.find('[data-testid="dw-patterns"]').element as HTMLInputElement).value).toBe('.git, *.log')
    await w.find('[data-testid="dw-local"]').setValue('  /home/u/app  ')
    await w.find('[data-testid="dw-patterns"]').setValue('')
    await w.find('[data-testid="dw-start"]').trigger('click')
    await flushPromises()
    expect(argsOf(sftpStartDirWatcher.commandName)).toEqual([
      { sessionId: 's1', localDir: '/home/u/app', remoteDir: '/srv/app', ignorePatterns: [] },
    ])
    expect(w.emitted('toast')).toEqual([['Directory auto-sync activated: /home/u/app ➔ /srv/app']])
    expect((w.find('[data-testid="dw-local"]').element as HTMLInputElement).value).toBe('')
    expect(w.findAll('[data-testid="dw-pairing"]')).toHaveLength(1)
  })

  it('refuses to start without a session', async () => {
    const w = open({ sessionId: null })
    await w.find('[data-testid="dw-start"]').trigger('click')
    expect(w.find('[data-testid="dw-error"]').text()).toBe('No active connection session')
    expect(argsOf(sftpStartDirWatcher.commandName)).toEqual([])
  })

  it("shows a start failure in the backend's words and keeps the fields", async () => {
    fakeBridge.handle(sftpStartDirWatcher, () => {
      throw "Local directory '/nope' does not exist"
    })
    const w = open({ initialLocalDir: '/nope' })
    await w.find('[data-testid="dw-start"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="dw-error"]').text()).toBe("Local directory '/nope' does not exist")
    expect((w.find('[data-testid="dw-local"]').element as HTMLInputElement).value).toBe('/nope')
    expect(w.find('[data-testid="dw-start"]').text()).toBe('Start Live Auto-Sync')
  })

  it('detaches a pairing with a toast only after the stop succeeded, else shows the error', async () => {
    backend = [pairing('a', { files_uploaded: 1, last_synced_file: 'x.txt' }), pairing('b')]
    const w = open()
    await flushPromises()
    const rows = () => w.findAll('[data-testid="dw-pairing"]')
    expect(rows()[0].text()).toContain('1 file synced')
    expect(rows()[0].text()).toContain('Last: x.txt')
    fakeBridge.handle(sftpStopDirWatcher, () => {
      throw 'Session gone'
    })
    await rows()[0].find('[data-testid="dw-remove"]').trigger('click')
    await flushPromises()
    expect([w.emitted('toast'), w.find('[data-testid="dw-error"]').text(), rows().length]).toEqual([
      undefined,
      'Session gone',
      2,
    ])
    fakeBridge.handle(sftpStopDirWatcher, () => null)
    await rows()[0].find('[data-testid="dw-remove"]').trigger('click')
    await flushPromises()
    expect([w.emitted('toast'), rows().length]).toEqual([[['Folder pairing detached: /home/u/a']], 1])
  })

  it('pauses with the opposite flag and shows the answered state; Escape closes', async () => {
    backend = [pairing('a')]
    fakeBridge.handle(sftpToggleDirWatcher, ({ enabled }) =>
      pairing('a', { enabled: enabled as boolean, status: enabled ? 'watching' : 'paused' }),
    )
    const w = open()
    await flushPromises()
    await w.find('[data-testid="dw-toggle"]').trigger('click')
    await flushPromises()
    expect(argsOf(sftpToggleDirWatcher.commandName)).toEqual([{ watcherId: 'a', enabled: false }])
    expect([
      w.find('[data-testid="dw-toggle"]').text(),
      w.find('[data-testid="dw-pairing"]').attributes('data-status'),
    ]).toEqual(['Resume', 'paused'])
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
  })
})
