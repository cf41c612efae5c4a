import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import type { ViewEntry } from '@/composables/paneView'
import { useSftpStore } from '@/stores/sftp'
import { gitBadge, gitStatusOf, itemCountLabel } from './paneRows'
import SftpLocalPane from './SftpLocalPane.vue'
import SftpRemotePane from './SftpRemotePane.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const entries = (n: number, folder = '/big'): ViewEntry[] =>
  Array.from({ length: n }, (_, i) => ({
    name: `f${i}`,
    path: `${folder}/f${i}`,
    is_dir: false,
    size: i,
    modified: 0,
    permissions: 0o100644,
  }))

beforeEach(() => {
  setActivePinia(createPinia())
  fakeBridge.reset()
  document.body.innerHTML = ''
})

describe('virtual rows in a pane', () => {
  it('a folder of 100,000 entries renders about a screenful plus 30 rows of overscan each side', () => {
    const rows = entries(100_000)
    const w = mount(SftpRemotePane, {
      props: { sessionId: 's1', filteredFiles: rows, currentPath: '/big', totalCount: rows.length },
    })
    const rendered = w.findAll('tr.file-row')
    // The page's viewport starts at 600 px and rows are estimated at 25 px: 24 rows in view + 60.
    expect(rendered.length).toBe(84)
    expect(rendered[0].attributes('id')).toBe('remote-row-0')
    const spacers = w.findAll('tr.spacer-row td').map((td) => td.attributes('style'))
    expect(spacers).toEqual([`height: ${(100_000 - 84) * 25}px; padding: 0px;`])
    expect(w.find('[data-testid="item-count"]').text()).toBe('(100000 items)')
  })

  it('150 entries render whole, each row numbered for the keyboard', () => {
    const w = mount(SftpLocalPane, { props: { filteredFiles: entries(150), currentPath: '/big', canNavigateUp: true } })
    const ids = w.findAll('tr.file-row').map((r) => r.attributes('id'))
    expect(ids.length).toBe(151)
    expect([ids[0], ids[1], ids[150]]).toEqual(['local-row-parent', 'local-row-0', 'local-row-149'])
    expect(w.find('tr.spacer-row').exists()).toBe(false)
  })
})

describe('scrolling to a row', () => {
  it('End and Home land exactly, measured from a real row under the real header', async () => {
    const w = mount(SftpRemotePane, {
      props: { sessionId: 's1', filteredFiles: entries(2000), currentPath: '/big' },
      attachTo: document.body,
    })
    const scroller = w.find('[data-testid="pane-scroller"]').element as HTMLElement
    Object.defineProperty(scroller, 'clientHeight', { value: 480 })
    const heights: Record<string, number> = { THEAD: 30, TR: 22 }
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return { height: heights[this.tagName] ?? 0 } as DOMRect
    })
    // The first scroll measures a row: 22 px, not the 25 px estimate.
    scroller.dispatchEvent(new Event('scroll'))
    const pane = w.vm as unknown as { scrollToIndex: (i: number) => void }
    pane.scrollToIndex(1999)
    expect(scroller.scrollTop).toBe(30 + 2000 * 22 - 480)
    pane.scrollToIndex(0)
    expect(scroller.scrollTop).toBe(0)
    vi.restoreAllMocks()
  })
})

describe('pane states', () => {
  it('the remote pane without a session says so instead of rows and tools', () => {
    const w = mount(SftpRemotePane, { props: { sessionId: null, filteredFiles: [] } })
    expect(w.find('[data-testid="pane-no-session"]').text()).toContain('No active remote session')
    expect(w.find('[data-testid="item-count"]').text()).toBe('(Disconnected)')
    expect(w.find('[data-testid="refresh"]').exists()).toBe(false)
  })

  it('an error shows its text with Retry and Reconnect; the left remote pane uses its own listing state', async () => {
    const store = useSftpStore()
    store.listing.remoteError = 'Permission denied'
    const w = mount(SftpRemotePane, { props: { sessionId: 's1', filteredFiles: [] } })
    expect(w.find('[data-testid="pane-error"]').text()).toContain('Permission denied')
    await w.find('[data-testid="pane-retry"]').trigger('click')
    await w.find('[data-testid="pane-reconnect"]').trigger('click')
    expect([w.emitted('refresh')?.length, w.emitted('reconnect')?.length]).toEqual([1, 1])
    const left = mount(SftpRemotePane, {
      props: { sessionId: 's2', isLeftPane: true, filteredFiles: [], remoteError: null, isLoading: true },
    })
    expect(left.find('[data-testid="pane-loading"]').text()).toBe('Reading remote directory...')
  })

  it('an empty filtered list names the filter, or the hidden identical files', () => {
    const filtered = mount(SftpLocalPane, { props: { filteredFiles: [], searchQuery: 'zzz', showFilter: true } })
    expect(filtered.find('[data-testid="pane-empty"]').text()).toContain('No files matching "zzz"')
    const result = {
      localMap: new Map(),
      remoteMap: new Map(),
      stats: {
        identical: 3,
        localOnly: 0,
        remoteOnly: 0,
        sizeDifferent: 0,
        localNewer: 0,
        remoteNewer: 0,
        totalDiffs: 0,
      },
    }
    const store = useSftpStore()
    store.listing.localFiles = entries(3) as never
    const hidden = mount(SftpLocalPane, {
      props: { filteredFiles: [], isComparing: true, hideIdenticalFiles: true, comparisonResult: result },
    })
    expect(hidden.find('[data-testid="pane-empty"]').text()).toContain(
      'All 3 files match remote (identical files are hidden)',
    )
  })

  it('row events carry the entry and its visible index; the WSL menu is not offered here', async () => {
    const rows = entries(3)
    const w = mount(SftpLocalPane, { props: { filteredFiles: rows } })
    await w.find('#local-row-2').trigger('click', { shiftKey: true })
    await w.find('#local-row-1').trigger('dblclick')
    const [clickEvent, entry, index] = w.emitted('row-click')![0] as [MouseEvent, ViewEntry, number]
    expect([clickEvent.shiftKey, entry.name, index, (w.emitted('row-dblclick')![0][0] as ViewEntry).name]).toEqual([
      true,
      'f2',
      2,
      'f1',
    ])
    expect(w.find('[title="Browse WSL Linux distributions"]').exists()).toBe(false)
    // A click anywhere in the pane makes it the active one; a row click is no empty-space click.
    expect([w.emitted('select-pane')?.length, w.emitted('empty-click')]).toEqual([1, undefined])
    await w.find('[data-testid="pane-scroller"]').trigger('click')
    expect([w.emitted('select-pane')?.length, w.emitted('empty-click')?.length]).toEqual([2, 1])
  })
})

describe('a row', () => {
  it('highlights the filter match, shows the git badge, a link target and a calculated folder size', () => {
    const store = useSftpStore()
    store.files.calculatedDirSizes.set('/d/src', 3 * 1024 * 1024)
    const rows: ViewEntry[] = [
      { name: 'src', path: '/d/src', is_dir: true },
      { name: 'main.c', path: '/d/main.c', is_dir: false, size: 10, is_symlink: true, symlink_target: '/opt/main.c' },
    ]
    const w = mount(SftpLocalPane, {
      props: {
        filteredFiles: rows,
        searchQuery: 'MA',
        getGitStatus: (_local: boolean, e: ViewEntry) => (e.is_dir ? 'has-changes' : 'modified'),
      },
    })
    const [dirRow, fileRow] = w.findAll('tr.file-row')
    expect([fileRow.find('mark').text(), fileRow.find('.git-badge').text(), dirRow.find('.git-badge').text()]).toEqual([
      'ma',
      'M',
      '●',
    ])
    expect(fileRow.find('.link-target').attributes('title')).toBe('Symlink to: /opt/main.c')
    expect(dirRow.find('.dir-size').attributes('title')).toBe('Calculated Directory Size: 3 MB')
  })
})

describe('git badges', () => {
  const record = {
    is_repo: true,
    root: '/repo/',
    branch: 'main',
    files: { 'src/app.ts': 'modified', 'README.md': 'untracked', '/abs/x.c': 'staged', 'lib/deep/y.ts': 'weird' },
  }
  it.each([
    ['a path relative to the root', { name: 'app.ts', path: '/repo/src/app.ts', is_dir: false }, 'modified'],
    ['an absolute key', { name: 'x.c', path: '/abs/x.c', is_dir: false }, 'staged'],
    ['the bare name', { name: 'README.md', path: '/elsewhere/README.md', is_dir: false }, 'untracked'],
    ['a folder holding a change', { name: 'lib', path: '/repo/lib', is_dir: true }, 'has-changes'],
    ['a folder named inside a key', { name: 'deep', path: '/repo/lib/deep', is_dir: true }, 'has-changes'],
    ['a clean file', { name: 'clean.ts', path: '/repo/clean.ts', is_dir: false }, undefined],
  ])('%s', (_name, entry, status) => {
    expect(gitStatusOf(record, entry)).toBe(status)
  })

  it('is none outside a repository, and labels each status', () => {
    expect(
      gitStatusOf({ ...record, is_repo: false }, { name: 'README.md', path: '/repo/README.md', is_dir: false }),
    ).toBeUndefined()
    expect(
      ['modified', 'untracked', 'staged', 'deleted', 'renamed', 'has-changes', 'conflict'].map(
        (s) => gitBadge(s).label,
      ),
    ).toEqual(['M', 'U', 'S', 'D', 'R', '●', '●'])
    expect([gitBadge('has-changes').color, gitBadge('conflict').color, gitBadge('deleted').title]).toEqual([
      'rgba(245, 158, 11, 0.55)',
      undefined,
      'Git: deleted',
    ])
  })
})

describe('item count', () => {
  it.each([
    [{ selected: 0, visible: 12, total: 12, narrowed: false }, '(12 items)'],
    [{ selected: 2, visible: 12, total: 12, narrowed: false }, '(2 of 12 items)'],
    [{ selected: 0, visible: 3, total: 12, narrowed: true }, '(3 of 12 items)'],
    [{ selected: 1, visible: 3, total: 12, narrowed: true }, '(1 of 3 of 12 items)'],
  ])('%j reads %s', (input, label) => {
    expect(itemCountLabel(input)).toBe(label)
  })
})
