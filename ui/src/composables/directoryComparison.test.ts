import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick, ref } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import SftpComparisonBadge from '@/components/browser/SftpComparisonBadge.vue'
import SftpComparisonBar from '@/components/browser/SftpComparisonBar.vue'
import { useSftpStore } from '@/stores/sftp'
import { compareListings, entriesToSync, rowCompareStyle, type CompareCriteria } from './directoryComparison'
import type { RemoteFileEntry } from './useBrowserListing'
import { useDirectoryComparison } from './useDirectoryComparison'

vi.mock('@/bridge', () => import('@/bridge/fake'))

type Item = { name: string; is_dir: boolean; size?: number; modified?: number }
const f = (name: string, size: number, modified?: number): Item => ({ name, is_dir: false, size, modified })
const d = (name: string): Item => ({ name, is_dir: true, size: 4096, modified: 1 })
const status = (local: Item[], remote: Item[], criteria: CompareCriteria = 'size_and_time') => {
  const r = compareListings(local, remote, criteria)
  return [
    Object.fromEntries([...r.localMap].map(([k, v]) => [k, v.status])),
    Object.fromEntries([...r.remoteMap].map(([k, v]) => [k, v.status])),
  ]
}

describe('comparing two folder listings', () => {
  it.each([
    [
      '2 s newer is identical',
      [f('a', 5, 1002)],
      [f('a', 5, 1000)],
      'size_and_time',
      [{ a: 'identical' }, { a: 'identical' }],
    ],
    [
      '3 s newer is local_newer',
      [f('a', 5, 1003)],
      [f('a', 5, 1000)],
      'size_and_time',
      [{ a: 'local_newer' }, { a: 'local_newer' }],
    ],
    [
      '3 s older is remote_newer',
      [f('a', 5, 1000)],
      [f('a', 5, 1003)],
      'size_and_time',
      [{ a: 'remote_newer' }, { a: 'remote_newer' }],
    ],
    [
      'size only ignores the time',
      [f('a', 5, 1003)],
      [f('a', 5, 1000)],
      'size_only',
      [{ a: 'identical' }, { a: 'identical' }],
    ],
    [
      'a different size',
      [f('a', 5, 1)],
      [f('a', 6, 1)],
      'size_only',
      [{ a: 'size_different' }, { a: 'size_different' }],
    ],
    [
      'names match with their case',
      [f('Readme.md', 5)],
      [f('readme.md', 5)],
      'size_and_time',
      [{ 'Readme.md': 'local_only' }, { 'readme.md': 'remote_only' }],
    ],
    [
      'a folder beside a file',
      [d('x')],
      [f('x', 4096, 1)],
      'size_and_time',
      [{ x: 'size_different' }, { x: 'size_different' }],
    ],
    [
      'two folders',
      [d('x')],
      [{ ...d('x'), size: 0, modified: 99 }],
      'size_and_time',
      [{ x: 'identical' }, { x: 'identical' }],
    ],
    [
      'a missing time counts as 0',
      [f('a', 5)],
      [f('a', 5, 3)],
      'size_and_time',
      [{ a: 'remote_newer' }, { a: 'remote_newer' }],
    ],
    ['"." and ".." are skipped', [d('.'), d('..'), f('a', 1)], [d('..')], 'size_and_time', [{ a: 'local_only' }, {}]],
  ] as const)('%s', (_name, local, remote, criteria, expected) => {
    expect(status([...local], [...remote], criteria)).toEqual(expected)
  })

  it('counts each kind once and carries the counterpart size and time', () => {
    const r = compareListings(
      [f('same', 1, 10), f('new', 1, 100), f('old', 1, 1), f('big', 9, 1), f('mine', 1), d('dir')],
      [f('same', 1, 10), f('new', 1, 1), f('old', 1, 100), f('big', 3, 7), f('theirs', 1), d('dir')],
      'size_and_time',
    )
    expect(r.stats).toEqual({
      identical: 2,
      localOnly: 1,
      remoteOnly: 1,
      sizeDifferent: 1,
      localNewer: 1,
      remoteNewer: 1,
      totalDiffs: 5,
    })
    expect([r.localMap.get('big'), r.remoteMap.get('big')]).toEqual([
      { status: 'size_different', counterpartSize: 3, counterpartModified: 7 },
      { status: 'size_different', counterpartSize: 9, counterpartModified: 1 },
    ])
  })

  it('syncs only the entries that differ in that direction, in listing order', () => {
    const local = [f('same', 1, 10), f('new', 1, 100), f('old', 1, 1), d('x'), f('mine', 1)]
    const remote = [f('same', 1, 10), f('new', 1, 1), f('old', 1, 100), f('x', 4096, 1), f('theirs', 1)]
    const r = compareListings(local, remote, 'size_and_time')
    expect(entriesToSync(local, r.localMap, 'upload').map((e) => e.name)).toEqual(['new', 'x', 'mine'])
    expect(entriesToSync(remote, r.remoteMap, 'download').map((e) => e.name)).toEqual(['old', 'x', 'theirs'])
  })

  it('styles the newer side amber and the older slate; identical rows fade only beside differences', () => {
    expect(rowCompareStyle({ status: 'local_newer' }, 'local', 1)).toEqual({
      background: 'rgba(245, 158, 11, 0.08)',
      borderLeft: '3px solid #f59e0b',
    })
    expect(rowCompareStyle({ status: 'local_newer' }, 'remote', 1)).toEqual({
      background: 'rgba(100, 116, 139, 0.05)',
      borderLeft: '3px solid #64748b',
    })
    expect([
      rowCompareStyle({ status: 'identical' }, 'local', 1),
      rowCompareStyle({ status: 'identical' }, 'local', 0),
      rowCompareStyle(undefined, 'local', 1),
    ]).toEqual([{ opacity: 0.6 }, undefined, undefined])
  })
})

describe('comparison state', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fakeBridge.reset()
  })

  it('switches on only with a session and a local left pane, follows the listings and syncs the differences', async () => {
    const store = useSftpStore()
    store.listing.localFiles = [f('a', 1, 1), f('b', 2, 1)].map((e) => ({
      ...e,
      path: `/l/${e.name}`,
      is_symlink: false,
      symlink_target: null,
    })) as never
    store.listing.remoteFiles = [{ ...f('a', 1, 1), path: '/r/a' }] as RemoteFileEntry[]
    const session = ref<string | null>(null)
    const leftSource = ref('local')
    const uploads: string[][] = []
    const cmp = useDirectoryComparison({
      session,
      leftSource,
      onBatchUpload: (e) => uploads.push(e.map((x) => x.path)),
      onBatchDownload: () => {},
    })
    cmp.toggleComparison()
    expect(cmp.isComparing.value).toBe(false)
    session.value = 's1'
    cmp.toggleComparison()
    expect(cmp.comparisonResult.value?.stats.localOnly).toBe(1)
    cmp.syncLocalToRemote()
    cmp.syncRemoteToLocal() // nothing to download: the batch is not started
    expect(uploads).toEqual([['/l/b']])
    store.listing.remoteFiles = [...store.listing.remoteFiles, { ...f('b', 2, 1), path: '/r/b' } as RemoteFileEntry]
    expect(cmp.comparisonResult.value?.stats.totalDiffs).toBe(0)
    leftSource.value = 's2'
    await nextTick()
    expect([cmp.isComparing.value, cmp.comparisonResult.value]).toEqual([false, null])
  })
})

describe('comparison bar and badge', () => {
  const result = (local: Item[], remote: Item[]) => compareListings(local, remote, 'size_and_time')

  it('reads "in sync" without sync buttons when nothing differs', () => {
    const w = mount(SftpComparisonBar, { props: { comparisonResult: result([f('a', 1)], [f('a', 1)]) } })
    expect(w.find('[data-testid="comparison-result"]').text()).toBe('✓ Both directories are in sync')
    expect(w.text()).toContain('(1 hidden)')
    expect(w.find('[data-testid="sync-to-remote"]').exists()).toBe(false)
  })

  it('shows a chip per kind and only the sync buttons that have work', async () => {
    const w = mount(SftpComparisonBar, {
      props: { comparisonResult: result([f('a', 1), f('n', 1, 100)], [f('n', 1, 1)]) },
    })
    expect(w.findAll('.cmp-chip').map((c) => c.text())).toEqual(['+1 Local only', '▲ 1 Local newer'])
    expect([
      w.find('[data-testid="sync-to-remote"]').exists(),
      w.find('[data-testid="sync-to-local"]').exists(),
    ]).toEqual([true, false])
    await w.find('[data-testid="sync-to-remote"]').trigger('click')
    await w.find('[data-testid="comparison-criteria"]').setValue('size_only')
    expect([w.emitted('syncLocalToRemote')?.length, w.emitted('update:criteria')]).toEqual([1, [['size_only']]])
  })

  it.each([
    [{ status: 'local_only' }, 'local', 5, '+ Local Only', 'Only exists on local'],
    [{ status: 'local_only' }, 'remote', 5, '', undefined],
    [{ status: 'remote_newer' }, 'local', 5, '▼ Older', 'Remote file is newer than local'],
    [{ status: 'remote_newer' }, 'remote', 5, '▲ Newer', 'Remote file is newer than local'],
    [
      { status: 'size_different', counterpartSize: 2048 },
      'remote',
      1024,
      '≠ Size Diff',
      'File size differs: Remote is 1 KB, Local is 2 KB',
    ],
    [{ status: 'size_different' }, 'local', 1024, '≠ Size Diff', 'File size differs: Local is 1 KB, Remote is 0 B'],
    [{ status: 'identical' }, 'local', 5, '', undefined],
  ] as const)('badge %j on the %s pane', (info, pane, fileSize, text, title) => {
    const w = mount(SftpComparisonBadge, { props: { info, pane, fileSize } })
    const span = w.find('span')
    expect([w.text(), span.exists() ? span.attributes('title') : undefined]).toEqual([text, title])
  })
})
