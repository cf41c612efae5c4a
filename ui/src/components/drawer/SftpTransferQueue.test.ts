import { sftpCancelAllTransfers, sftpCancelTransfer, sftpResetCancelTransfers } from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import type { TransferRow } from '@/composables/useTransferQueue'
import { useSftpStore } from '@/stores/sftp'
import SftpTransferQueue from './SftpTransferQueue.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))
vi.mock('./chime', () => ({ playChime: vi.fn(() => null) }))

const row = (id: string, extra: Partial<TransferRow> = {}): TransferRow => ({
  transfer_id: id,
  file_name: `${id}.bin`,
  direction: 'upload',
  bytes_transferred: 0,
  total_bytes: 10,
  speed_bytes_per_sec: 0,
  is_complete: false,
  local_path: `/l/${id}`,
  remote_path: `/r/${id}`,
  session_id: 's1',
  server_url: 'sftp://u@h',
  priority: 'Normal',
  started_at: Date.now(),
  status: 'queued',
  ...extra,
})

beforeEach(() => {
  localStorage.clear()
  fakeBridge.reset()
  fakeBridge.handle(sftpCancelAllTransfers, () => null)
  fakeBridge.handle(sftpResetCancelTransfers, () => null)
  fakeBridge.handle(sftpCancelTransfer, () => null)
  setActivePinia(createPinia())
})
afterEach(() => vi.useRealTimers())

async function drawer() {
  const store = useSftpStore()
  const w = mount(SftpTransferQueue, { props: { sessionId: 's1', show: true, tab: 'active' }, attachTo: document.body })
  await flushPromises()
  return { store, w }
}

describe('the drawer', () => {
  it('renders only a window of 20,000 queued rows', async () => {
    const { store, w } = await drawer()
    store.queue.transfers = Array.from({ length: 20_000 }, (_, i) => row(`t${i}`))
    await nextTick()
    const rendered = w.findAll('[data-testid="drawer-row"]').length + w.findAll('[data-testid="drawer-group"]').length
    // The list is 250 px until measured: 10 rows plus 8 either side, at most.
    expect(rendered).toBeGreaterThan(0)
    expect(rendered).toBeLessThanOrEqual(10 + 1 + 16)
    expect(w.find('[data-testid="drawer-tab-active"]').text()).toBe('Queued files (20000)')
    w.unmount()
  })

  it('says how the queue ended when the last row leaves, with "Play sound" chosen', async () => {
    localStorage.setItem('quillora_queue_completion_action', 'play_sound')
    const { store, w } = await drawer()
    store.queue.transfers = [
      row('a'),
      row('b'),
      row('old', { is_complete: true, error: 'Write error', status: 'failed' }),
    ]
    await nextTick()
    // This run: one completes, one is skipped; the older failure does not count.
    store.queue.transfers = [
      row('a', { is_complete: true, status: 'completed' }),
      row('b', { is_complete: true, error: 'Skipped (file exists)', status: 'failed' }),
      row('old', { is_complete: true, error: 'Write error', status: 'failed' }),
    ]
    await nextTick()
    expect(w.emitted('toast')?.at(-1)).toEqual(['Queue finished – 1 failed or skipped', true, false, 3500])
    store.queue.transfers = [row('c')]
    await nextTick()
    store.queue.transfers = [row('c', { is_complete: true, status: 'completed' })]
    await nextTick()
    expect(w.emitted('toast')?.at(-1)).toEqual(['All transfers completed successfully!', false, false, 3500])
    w.unmount()
  })

  it('"Stop and remove all" from the menu runs no completion action', async () => {
    localStorage.setItem('quillora_queue_completion_action', 'play_sound')
    const { store, w } = await drawer()
    store.queue.transfers = [row('a'), row('b')]
    await nextTick()
    await w.find('.drawer__body').trigger('contextmenu', { clientX: 10, clientY: 10 })
    const stop = w.findAll('[data-testid="drawer-menu"] button').find((b) => b.text() === 'Stop and remove all')!
    await stop.trigger('click')
    await flushPromises()
    await nextTick()
    expect(store.queue.activeTransfers.length).toBe(0)
    expect(w.emitted('toast') ?? []).toEqual([])
    w.unmount()
  })

  it('shows the lock for SFTP and an open mark for plain FTP', async () => {
    const { w } = await drawer()
    const { useSshStore } = await import('@/stores/ssh')
    const ssh = useSshStore()
    ssh.sessions = [
      {
        sessionId: 's1',
        host: 'h',
        port: 21,
        username: 'u',
        protocol: 'ftp',
        status: 'connected',
        allowInvalidCerts: false,
      },
    ]
    await nextTick()
    expect(w.find('[data-testid="connection-mark"]').attributes('title')).toBe('Unencrypted FTP connection')
    ssh.sessions = [{ ...ssh.sessions[0], protocol: 'sftp' }]
    await nextTick()
    expect(w.find('[data-testid="connection-mark"]').attributes('title')).toBe('Secure SFTP connection active')
    w.unmount()
  })

  it('exports a tab as a text download', async () => {
    const { store, w } = await drawer()
    store.queue.transfers = [row('done', { is_complete: true, status: 'completed' })]
    await nextTick()
    const clicked: HTMLAnchorElement[] = []
    const spy = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this)
    })
    URL.createObjectURL = vi.fn(() => 'blob:x')
    URL.revokeObjectURL = vi.fn()
    await w.setProps({ tab: 'completed' })
    await w.find('.drawer__body').trigger('contextmenu', { clientX: 10, clientY: 10 })
    await w.find('[data-testid="drawer-export"]').trigger('click')
    await flushPromises()
    expect(clicked).toHaveLength(1)
    expect(clicked[0].download).toMatch(/^quillora-completed-transfers-\d+\.txt$/)
    // The window tells where it saved the file, and the drawer says so.
    fakeBridge.emit('window:download-saved', { path: '/home/me/Downloads/list (1).txt' })
    await flushPromises()
    expect(w.emitted('toast')?.at(-1)?.slice(0, 2)).toEqual([
      'Transfer list saved to /home/me/Downloads/list (1).txt',
      false,
    ])
    spy.mockRestore()
    w.unmount()
  })
})
