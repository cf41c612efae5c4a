import {
  getSystemFonts,
  sftpListActiveExternalEdits,
  sftpRetryExternalEditUpload,
  sftpStartExternalEdit,
  sftpStopExternalEdit,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { preferredEditorArg, useExternalEditStore, type ExternalEditRecord } from '@/stores/externalEdit'
import { useSettingsStore } from '@/stores/settings'
import SftpExternalEditBar from './SftpExternalEditBar.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const edit = (id: string, over: Partial<ExternalEditRecord> = {}): ExternalEditRecord => ({
  id,
  session_id: 's1',
  remote_path: `/srv/${id}.txt`,
  local_path: `/tmp/${id}.txt`,
  filename: `${id}.txt`,
  last_synced_at: 0,
  status: 'watching',
  error: null,
  ...over,
})
const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

let listed: ExternalEditRecord[] = []
beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  fakeBridge.reset()
  listed = []
  fakeBridge.handle(getSystemFonts, () => [])
  fakeBridge.handle(sftpListActiveExternalEdits, () => listed)
  fakeBridge.handle(sftpStopExternalEdit, () => null)
})
afterEach(() => vi.useRealTimers())

describe('external edit store', () => {
  it('subscribes once, merges notifications into records and appends unknown ids', async () => {
    listed = [edit('a')]
    const store = useExternalEditStore()
    await Promise.all([store.init(), store.init()])
    await store.init()
    expect(fakeBridge.listenerCount('external-edit:status')).toBe(1)
    expect(argsOf(sftpListActiveExternalEdits.commandName)).toEqual([{ sessionId: null }])

    fakeBridge.emit('external-edit:status', { id: 'a', status: 'error', error: 'Connection dropped or session closed' })
    fakeBridge.emit('external-edit:status', edit('b', { status: 'syncing' }))
    expect(store.activeEdits.map((e) => [e.id, e.status, e.error, e.filename])).toEqual([
      ['a', 'error', 'Connection dropped or session closed', 'a.txt'],
      ['b', 'syncing', null, 'b.txt'],
    ])
  })

  it('clears "synced" 4 s after it was set, only while it still names the same path', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date(2026, 0, 2, 14, 5, 9))
    const store = useExternalEditStore()
    await store.init()
    fakeBridge.emit('external-edit:status', edit('a', { status: 'synced' }))
    expect(store.lastSyncNotification).toEqual({ filename: 'a.txt', remotePath: '/srv/a.txt', time: '14:05:09' })
    vi.advanceTimersByTime(3000)
    fakeBridge.emit('external-edit:status', edit('a', { status: 'synced' }))
    vi.advanceTimersByTime(1000)
    // The first timer clears the second notice of the same file.
    expect(store.lastSyncNotification).toBeNull()

    fakeBridge.emit('external-edit:status', edit('a', { status: 'synced' }))
    vi.advanceTimersByTime(3000)
    fakeBridge.emit('external-edit:status', edit('b', { status: 'synced' }))
    vi.advanceTimersByTime(1000)
    expect(store.lastSyncNotification?.remotePath).toBe('/srv/b.txt')
    vi.advanceTimersByTime(2999)
    expect(store.lastSyncNotification?.remotePath).toBe('/srv/b.txt')
    vi.advanceTimersByTime(1)
    expect(store.lastSyncNotification).toBeNull()
  })

  it('keeps one record per file after a re-open, with the new id, and tracks isOpening', async () => {
    const store = useExternalEditStore()
    store.activeEdits = [edit('old'), edit('x', { remote_path: '/srv/old.txt' }), edit('other')]
    let release!: () => void
    fakeBridge.handle(
      sftpStartExternalEdit,
      () => new Promise((r) => (release = () => r(edit('new', { remote_path: '/srv/old.txt' })))),
    )
    const pending = store.startEdit('s1', '/srv/old.txt', null)
    expect(store.isOpening).toBe('/srv/old.txt')
    release()
    expect((await pending).id).toBe('new')
    expect(store.isOpening).toBeNull()
    expect(store.activeEdits.map((e) => e.id)).toEqual(['new', 'other'])

    fakeBridge.handle(sftpStartExternalEdit, () => {
      throw "Failed to open remote file '/srv/gone': no such file"
    })
    await expect(store.startEdit('s1', '/srv/gone')).rejects.toBe(
      "Failed to open remote file '/srv/gone': no such file",
    )
    expect(store.isOpening).toBeNull()
  })

  it('retry shows syncing at once and the error text when the call fails; a failed stop keeps the record', async () => {
    const store = useExternalEditStore()
    store.activeEdits = [edit('a', { status: 'error', error: 'old' })]
    let fail!: (e: unknown) => void
    fakeBridge.handle(sftpRetryExternalEditUpload, () => new Promise((_r, reject) => (fail = reject)))
    const retry = store.retryUpload('a')
    expect(store.activeEdits[0].status).toBe('syncing')
    fail(new Error("Local staging file '/tmp/a.txt' not found"))
    await retry
    expect(store.activeEdits[0]).toMatchObject({ status: 'error', error: "Local staging file '/tmp/a.txt' not found" })

    fakeBridge.handle(sftpStopExternalEdit, () => {
      throw 'busy'
    })
    await store.stopEdit('a')
    expect(store.activeEdits.map((e) => e.id)).toEqual(['a'])
  })

  it.each([
    ['default', '', 'default'],
    ['custom', '  /opt/bin/my-editor ', '/opt/bin/my-editor'],
    ['custom', '   ', null],
    ['', '', null],
    ['code', 'ignored', 'code'],
  ])('names editor %j with custom command %j as %j', (preference, custom, expected) => {
    expect(preferredEditorArg(preference, custom)).toBe(expected)
  })
})

describe('external edit bar', () => {
  it("shows the session's chips with their states, nothing without edits, and re-opens with the preferred editor", async () => {
    const settings = useSettingsStore()
    settings.preferredExternalEditor = 'custom'
    settings.customExternalEditorCommand = ''
    const store = useExternalEditStore()
    const w = mount(SftpExternalEditBar, { props: { sessionId: 's2' } })
    expect(w.find('[data-testid="external-edit-bar"]').exists()).toBe(false)
    store.activeEdits = [
      edit('a', { session_id: 's2', status: 'watching' }),
      edit('b', { session_id: 's2', status: 'syncing' }),
      edit('c', { session_id: 's2', status: 'synced' }),
      edit('d', { session_id: 's2', status: 'error', error: null }),
      edit('e', { session_id: 's9' }),
    ]
    await flushPromises()
    const chips = w.findAll('[data-testid="external-edit-chip"]')
    expect(chips.map((c) => [c.find('.ext-chip__name').text(), c.find('.ext-chip__state').text()])).toEqual([
      ['a.txt', 'Watching'],
      ['b.txt', 'Uploading...'],
      ['c.txt', '✓ Synced'],
      ['d.txt', 'Failed ↻'],
    ])
    expect(w.text()).toContain('4 files')
    expect(w.find('[data-testid="external-edit-retry"]').attributes('title')).toBe('Upload failed')

    fakeBridge.handle(sftpStartExternalEdit, () => edit('a2', { session_id: 's2', remote_path: '/srv/a.txt' }))
    await chips[0].find('[data-testid="external-edit-reopen"]').trigger('click')
    await flushPromises()
    expect(argsOf(sftpStartExternalEdit.commandName)).toEqual([
      { sessionId: 's2', remotePath: '/srv/a.txt', preferredEditor: null },
    ])
    expect(w.findAll('[data-testid="external-edit-chip"]')).toHaveLength(4)
    expect(store.activeEdits.filter((e) => e.remote_path === '/srv/a.txt').map((e) => e.id)).toEqual(['a2'])
  })

  it('"Stop All" stops the shown edits one after another, in order', async () => {
    const store = useExternalEditStore()
    store.activeEdits = [edit('a'), edit('b'), edit('c'), edit('z', { session_id: 'other' })]
    const started: string[] = []
    const releases: (() => void)[] = []
    fakeBridge.handle(sftpStopExternalEdit, ({ editId }) => {
      started.push(editId as string)
      return new Promise<null>((r) => releases.push(() => r(null)))
    })
    const w = mount(SftpExternalEditBar, { props: { sessionId: 's1' } })
    await w.find('[data-testid="external-edit-stop-all"]').trigger('click')
    await flushPromises()
    expect(started).toEqual(['a'])
    releases[0]()
    await flushPromises()
    expect(started).toEqual(['a', 'b'])
    releases[1]()
    await flushPromises()
    releases[2]()
    await flushPromises()
    expect(started).toEqual(['a', 'b', 'c'])
    expect(store.activeEdits.map((e) => e.id)).toEqual(['z'])
    expect(w.find('[data-testid="external-edit-bar"]').exists()).toBe(false)
  })
})
