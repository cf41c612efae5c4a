import {
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
  sftpResolveLocalSymlink,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import { useSftpStore } from '@/stores/sftp'
import { parentOfLocalPath, parentOfRemotePath } from '@/utils/paths'
import {
  emptySelection,
  parseBookmarks,
  recordInHistory,
  selectionAfterClick,
  sortEntries,
  visibleEntries,
  type ViewEntry,
} from './paneView'
import { LOCAL_BOOKMARKS_KEY, REMOTE_BOOKMARKS_KEY, usePaneViewState } from './usePaneViewState'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const file = (name: string, over: Partial<ViewEntry> = {}): ViewEntry => ({
  name,
  path: `/d/${name}`,
  is_dir: false,
  size: 0,
  modified: 0,
  ...over,
})
const dir = (name: string, over: Partial<ViewEntry> = {}) => file(name, { is_dir: true, ...over })
const names = (rows: readonly { name: string }[]) => rows.map((r) => r.name)

describe('sort', () => {
  const rows = [
    file('file10', { size: 5 }),
    file('file9', { size: 5 }),
    dir('b'),
    file('File2', { size: 9 }),
    dir('A'),
    file('zeta', { size: 1 }),
  ]

  it.each([
    ['name', 'asc', ['A', 'b', 'File2', 'file9', 'file10', 'zeta']],
    ['name', 'desc', ['b', 'A', 'zeta', 'file10', 'file9', 'File2']],
    // Folders first also when descending; equal sizes by name ascending whatever the direction.
    ['size', 'desc', ['A', 'b', 'File2', 'file9', 'file10', 'zeta']],
    ['size', 'asc', ['A', 'b', 'zeta', 'file9', 'file10', 'File2']],
    ['nonsense', 'asc', ['A', 'b', 'File2', 'file9', 'file10', 'zeta']],
  ] as const)('by %s %s', (column, order, expected) => {
    expect(names(sortEntries(rows, column, order))).toEqual(expected)
  })

  it('ignores case also when the window runs under a C locale (the engine then resolves to its posix variant)', async () => {
    const Real = Intl.Collator
    const underC = function (locales?: string | string[], options?: Intl.CollatorOptions) {
      return new Real(locales ?? 'en-US-u-va-posix', options)
    } as unknown as typeof Intl.Collator
    vi.stubGlobal('Intl', { ...Intl, Collator: underC })
    vi.resetModules()
    try {
      const { sortEntries: sortUnderC } = await import('./paneView')
      expect(names(sortUnderC([file('Zeta.conf'), file('a.txt'), file('B.md')], 'name', 'asc'))).toEqual([
        'a.txt',
        'B.md',
        'Zeta.conf',
      ])
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('compares owners as labels, local entries (no owner) as empty text, and never reorders the listing', () => {
    const listed = [file('x', { owner: 'zed', group: 'g' }), file('y'), file('z', { owner: 'amy', group: 'g' })]
    expect(names(sortEntries(listed, 'owner', 'asc'))).toEqual(['y', 'z', 'x'])
    expect(names(listed)).toEqual(['x', 'y', 'z'])
  })

  it('visible rows drop dotfiles, filter by name ignoring case, and hide identical entries of a comparison', () => {
    const listing = [file('.env'), file('Readme.md'), file('readme.txt'), file('main.c')]
    const base = { showHidden: false, filter: '', sortBy: 'name', sortOrder: 'asc' as const }
    expect(names(visibleEntries(listing, base))).toEqual(['main.c', 'Readme.md', 'readme.txt'])
    expect(names(visibleEntries(listing, { ...base, showHidden: true, filter: ' READ ' }))).toEqual([
      'Readme.md',
      'readme.txt',
    ])
    const records = new Map([
      ['Readme.md', { status: 'identical' as const }],
      ['main.c', { status: 'local_newer' as const }],
    ])
    expect(names(visibleEntries(listing, { ...base, hideIdenticalWith: records }))).toEqual(['main.c'])
  })
})

describe('parent folders', () => {
  it.each([
    ['', undefined],
    ['/', undefined],
    ['/home', '/'],
    ['/home/u/', '/home'],
    ['C:/Users', 'C:/'],
    ['C:/', undefined],
    ['C:', undefined],
    ['C:\\Users\\x', 'C:/Users'],
    ['//wsl.localhost/Ubuntu', undefined],
    ['//wsl.localhost/Ubuntu/home', '//wsl.localhost/Ubuntu'],
    ['//server/share', undefined],
    ['relative', undefined],
  ])('local %j has parent %j', (path, parent) => {
    expect(parentOfLocalPath(path)).toBe(parent)
  })

  it.each([
    ['', undefined],
    ['/', undefined],
    ['.', '/'],
    ['/home', '/'],
    ['/var/www/', '/var'],
    ['a/b', 'a'],
    ['\\srv\\x', '/srv'],
  ])('remote %j has parent %j', (path, parent) => {
    expect(parentOfRemotePath(path)).toBe(parent)
  })
})

describe('history', () => {
  it('records new folders, ignores repeats and empty paths, and cuts the forward entries', () => {
    let h = { paths: [] as string[], index: -1 }
    for (const p of ['/a', '/a', '', '/b', '/c', '/d']) h = recordInHistory(h, p)
    expect(h).toEqual({ paths: ['/a', '/b', '/c', '/d'], index: 3 })
    h = { ...h, index: 0 } // back three times
    expect(recordInHistory(h, '/e')).toEqual({ paths: ['/a', '/e'], index: 1 })
  })
})

describe('row click selection', () => {
  const rows = ['a', 'b', 'c', 'd', 'e'].map((n) => file(n))
  const paths = (s: { paths: ReadonlySet<string> }) => [...s.paths].map((p) => p.slice(3)).sort()

  it.each([
    ['plain click selects one row', [[2, {}]], ['c'], 2],
    ['shift without a previous click selects the row', [[3, { shiftKey: true }]], ['d'], 3],
    [
      'shift selects the range from the last click, which stays',
      [
        [1, {}],
        [3, { shiftKey: true }],
      ],
      ['b', 'c', 'd'],
      1,
    ],
    [
      'ctrl toggles',
      [
        [1, {}],
        [3, { ctrlKey: true }],
        [1, { metaKey: true }],
      ],
      ['d'],
      1,
    ],
    [
      'ctrl+shift adds a range to the selection',
      [
        [0, {}],
        [4, { ctrlKey: true }],
        [2, { ctrlKey: true, shiftKey: true }],
      ],
      ['a', 'c', 'd', 'e'],
      4,
    ],
  ] as const)('%s', (_name, clicks, expected, lastClicked) => {
    let sel = emptySelection()
    for (const [index, keys] of clicks) sel = selectionAfterClick(sel, rows, index, keys)
    expect([paths(sel), sel.lastClicked, sel.anchor]).toEqual([expected, lastClicked, clicks[clicks.length - 1][0]])
  })
})

describe('bookmark lists', () => {
  it('reads absent, good and broken lists', () => {
    expect([parseBookmarks(null), parseBookmarks('["/a"]'), parseBookmarks('{oops'), parseBookmarks('[1]')]).toEqual([
      null,
      ['/a'],
      undefined,
      undefined,
    ])
  })
})

describe('pane view state', () => {
  const listing = (path: string, entries: ViewEntry[]) => [path, entries]
  let remote: Record<string, () => unknown>

  beforeEach(() => {
    setActivePinia(createPinia())
    fakeBridge.reset()
    localStorage.clear()
    remote = {}
    fakeBridge.handle(sftpListRemote, ({ sessionId, path }) =>
      (remote[`${sessionId}:${path}`] ?? (() => listing(String(path), [])))(),
    )
    fakeBridge.handle(sftpListLocal, ({ dirPath }) =>
      listing(String(dirPath), [dir('Src', { path: `${dirPath}/Src` })]),
    )
    fakeBridge.handle(sftpGetGitStatus, () => ({ is_repo: false, root: null, branch: null, files: {} }))
    fakeBridge.handle(sftpGetRemoteGitStatus, () => ({ is_repo: false, root: null, branch: null, files: {} }))
  })

  it('lets only the latest listing of the left pane reach it', async () => {
    const view = usePaneViewState({ sessionIds: () => ['s2'] })
    let releaseSlow!: () => void
    remote['s2:/slow'] = () => new Promise((resolve) => (releaseSlow = () => resolve(listing('/slow', [file('old')]))))
    remote['s2:/fast'] = () => listing('/fast', [file('new', { path: '/fast/new' })])
    await view.switchLeftSource('s2')
    const slow = view.fetchLeftRemoteDir('/slow')
    await view.fetchLeftRemoteDir('/fast')
    releaseSlow()
    await slow
    expect([view.leftRemotePath.value, names(view.leftRemoteFiles.value)]).toEqual(['/fast', ['new']])
    expect(view.leftRemoteLoading.value).toBe(false)
  })

  it('a failed left listing shows its error and keeps the rows; a vanished session falls back to local', async () => {
    const sessions = ref(['s2'])
    const view = usePaneViewState({ sessionIds: () => sessions.value })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    remote['s2:.'] = () => listing('/home/u', [file('kept')])
    await view.switchLeftSource('s2')
    remote['s2:/root'] = () => {
      throw 'Permission denied'
    }
    await view.fetchLeftRemoteDir('/root')
    expect([view.leftRemoteError.value, names(view.leftRemoteFiles.value)]).toEqual(['Permission denied', ['kept']])
    expect(view.leftSource.value).toBe('s2')
    sessions.value = []
    await nextTick()
    expect(view.leftSource.value).toBe('local')
    vi.restoreAllMocks()
  })

  it('synchronized browsing follows "Src" to the server\'s "src", and nothing when none is listed', async () => {
    const store = useSftpStore()
    remote['s1:.'] = () => listing('/srv', [dir('src', { path: '/srv/src' }), dir('docs', { path: '/srv/docs' })])
    await store.listing.switchSession('s1')
    await store.listing.fetchLocalDir('/home/u')
    const view = usePaneViewState({ sessionIds: () => ['s1'] })
    store.toggleSynchronizedBrowsing()
    await view.activateRow('local', dir('Src', { path: '/home/u/Src' }))
    await flushPromises()
    expect([store.listing.localPath, store.listing.remotePath]).toEqual(['/home/u/Src', '/srv/src'])
    await view.activateRow('local', dir('Other', { path: '/home/u/Src/Other' }))
    await flushPromises()
    expect([store.listing.localPath, store.listing.remotePath]).toEqual(['/home/u/Src/Other', '/srv/src'])
  })

  it('follows a link to a folder and opens a link to a file in the editor', async () => {
    const opened: [string, string | null][] = []
    fakeBridge.handle(sftpResolveLocalSymlink, ({ path }) =>
      path === '/d/to-dir'
        ? { resolved_path: '/real/dir', is_dir: true }
        : { resolved_path: '/real/f.txt', is_dir: false },
    )
    const errors: string[] = []
    const view = usePaneViewState({
      sessionIds: () => [],
      openEditor: (p, s) => opened.push([p, s]),
      showError: (m) => errors.push(m),
    })
    const store = useSftpStore()
    await view.activateRow('local', file('to-dir', { is_symlink: true }))
    await view.activateRow('local', file('to-file', { is_symlink: true }))
    fakeBridge.handle(sftpResolveLocalSymlink, () => {
      throw 'Target is missing or inaccessible: gone'
    })
    await view.activateRow('local', file('broken', { is_symlink: true }))
    expect([store.listing.localPath, opened, errors]).toEqual([
      '/real/dir',
      [['/real/f.txt', null]],
      ['Cannot follow symlink "broken": Target is missing or inaccessible: gone'],
    ])
  })

  it('stores the left remote sort under its own keys and reads it back; bad values fall back', () => {
    localStorage.setItem('quillora_remote_sort_by', 'bogus')
    localStorage.setItem('quillora_remote_sort_order', 'sideways')
    const view = usePaneViewState({ sessionIds: () => [] })
    expect([view.panes.remote.sortBy.value, view.panes.remote.sortOrder.value]).toEqual(['name', 'asc'])
    view.sort('leftRemote', 'size')
    view.sort('leftRemote', 'size')
    return nextTick().then(() => {
      expect([
        localStorage.getItem('quillora_left_remote_sort_by'),
        localStorage.getItem('quillora_left_remote_sort_order'),
      ]).toEqual(['size', 'desc'])
      const again = usePaneViewState({ sessionIds: () => [] })
      expect([again.panes.leftRemote.sortBy.value, again.panes.leftRemote.sortOrder.value]).toEqual(['size', 'desc'])
    })
  })

  it('a bookmark list that does not parse keeps the old one', () => {
    localStorage.setItem(LOCAL_BOOKMARKS_KEY, '["/a"]')
    const view = usePaneViewState({ sessionIds: () => [] })
    expect([view.localBookmarks.value, view.remoteBookmarks.value]).toEqual([
      ['/a'],
      ['/', '/var/www', '/etc', '/home'],
    ])
    localStorage.setItem(LOCAL_BOOKMARKS_KEY, 'not json')
    localStorage.setItem(REMOTE_BOOKMARKS_KEY, '["/srv"]')
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    window.dispatchEvent(new Event('quillora:bookmarks-updated'))
    spy.mockRestore()
    expect([view.localBookmarks.value, view.remoteBookmarks.value]).toEqual([['/a'], ['/srv']])
    view.toggleBookmark('remote', '/srv')
    view.toggleBookmark('remote', '/opt')
    expect(JSON.parse(localStorage.getItem(REMOTE_BOOKMARKS_KEY)!)).toEqual(['/opt'])
  })

  it('a session opened at its start folder ("." until listed) has nothing to go back to', async () => {
    const store = useSftpStore()
    const view = usePaneViewState({ sessionIds: () => ['s1', 's2'] })
    remote['s1:.'] = () => listing('/home/u', [])
    remote['s2:.'] = () => listing('/', [])
    await store.listing.switchSession('s1')
    await flushPromises()
    expect([store.listing.remotePath, view.canNavigateBack('remote')]).toEqual(['/home/u', false])
    await view.navigateTo('remote', '/home/u/x')
    await flushPromises()
    await view.navigateBack('remote')
    expect(store.listing.remotePath).toBe('/home/u')
    await store.listing.switchSession('s2')
    await flushPromises()
    expect([store.listing.remotePath, view.canNavigateBack('remote'), view.panes.remote.history.value.paths]).toEqual([
      '/',
      false,
      ['/'],
    ])
  })

  it('back, then a new folder, drops the forward entries', async () => {
    const store = useSftpStore()
    const view = usePaneViewState({ sessionIds: () => [] })
    for (const p of ['/a', '/b', '/c']) await store.listing.fetchLocalDir(p)
    await view.navigateBack('local')
    await view.navigateBack('local')
    expect([store.listing.localPath, view.canNavigateForward('local')]).toEqual(['/a', true])
    await view.navigateTo('local', '/x')
    expect(view.panes.local.history.value).toEqual({ paths: ['/a', '/x'], index: 1 })
    expect(view.canNavigateForward('local')).toBe(false)
  })
})

describe('filter toggle', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fakeBridge.reset()
    document.body.innerHTML = ''
  })

  it('opens and focuses; with the focus it selects a text or closes an empty filter; the right pane without a session toggles the local one', async () => {
    const view = usePaneViewState({ sessionIds: () => [] })
    const input = document.createElement('input')
    document.body.append(input)
    const field = () => (view.panes.local.showFilter.value ? input : null)
    await view.toggleFilter('remote', field)
    expect([
      view.panes.local.showFilter.value,
      view.panes.remote.showFilter.value,
      document.activeElement === input,
    ]).toEqual([true, false, true])
    input.blur()
    await view.toggleFilter('local', field) // shown but not focused: focus it again
    expect([view.panes.local.showFilter.value, document.activeElement === input]).toEqual([true, true])
    view.panes.local.searchQuery.value = 'abc'
    input.value = 'abc'
    await view.toggleFilter('local', field)
    expect([view.panes.local.showFilter.value, input.selectionStart, input.selectionEnd]).toEqual([true, 0, 3])
    view.filterEscape('local', input)
    expect([view.panes.local.searchQuery.value, view.panes.local.showFilter.value]).toEqual(['', true])
    view.filterEscape('local', input)
    expect(view.panes.local.showFilter.value).toBe(false)
  })
})
