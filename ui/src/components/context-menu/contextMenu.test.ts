import { describe, expect, it } from 'vitest'
import type { FileEntry } from '@/composables/useBrowserListing'
import { buildMenu, folderLabel, menuPosition, type MenuInputs } from './menuEntries'

const file = (name: string, extra: Partial<FileEntry> = {}): FileEntry => ({
  name,
  path: `/d/${name}`,
  is_dir: false,
  ...extra,
})
const dir = (name: string) => file(name, { is_dir: true })
const link = (name: string) => file(name, { is_symlink: true })

const base: MenuInputs = {
  pane: 'remote',
  sessionId: 's1',
  leftSessionId: null,
  selectedLocalFiles: [],
  selectedRemoteFiles: [],
  localBookmarks: [],
  remoteBookmarks: ['/d/www'],
  currentLocalPath: '/home/u',
  currentRemotePath: '/d',
  isComparing: false,
  isLeftPaneRemote: false,
  clipboardCount: 0,
}
const labels = (p: Partial<MenuInputs>) =>
  buildMenu({ ...base, ...p }).entries.map((e) => (e.kind === 'separator' ? '|' : e.label))

// Each row: the situation, the entries that must be there, the entries that must not.
const MATRIX: [string, Partial<MenuInputs>, string[], string[]][] = [
  [
    'remote, one file',
    { selectedRemoteFiles: [file('a.txt')] },
    [
      'Download',
      'Quick Look',
      'View / Edit (Built-in)',
      'External Editor',
      'Permissions (chmod)...',
      'Checksum (MD5 / SHA-256)...',
      'Rename',
      'Copy Path',
      'Delete',
      'Select All',
      'Refresh',
    ],
    ['Extract Archive Here', 'Open in Terminal', 'Calculate Directory Size', 'Follow Symlink', 'Open in Default App'],
  ],
  [
    'remote, one archive',
    { selectedRemoteFiles: [file('a.tar.gz')] },
    ['Extract Archive Here', 'Extract to Folder...'],
    [],
  ],
  [
    'remote, one folder, clipboard',
    { selectedRemoteFiles: [dir('www')], clipboardCount: 2 },
    [
      'Open in Terminal',
      'Search & SSH Grep',
      'Remove Bookmark',
      'Paste into Folder (2 items)',
      'Calculate Directory Size',
    ],
    ['Quick Look', 'Checksum (MD5 / SHA-256)...', 'Bookmark Folder'],
  ],
  [
    'remote, one folder, no clipboard',
    { selectedRemoteFiles: [dir('x')] },
    ['Bookmark Folder'],
    ['Paste into Folder (0 items)'],
  ],
  ['remote, a link', { selectedRemoteFiles: [link('l')] }, ['Follow Symlink'], []],
  [
    'remote, three selected',
    { selectedRemoteFiles: [file('a'), file('b'), dir('c')] },
    ['Download (3 items)', 'Compress to Archive...', 'Copy', 'Cut', 'Delete (3)'],
    ['Rename', 'Copy Path', 'Duplicate', 'Permissions (chmod)...'],
  ],
  [
    'remote, nothing selected, one clipboard entry',
    { clipboardCount: 1 },
    [
      'New File',
      'New Directory',
      'Create Symbolic Link...',
      'Paste (1 item)',
      'Open in Terminal',
      'Compare Directories',
      'Bookmark Current Folder',
      'Select All',
      'Refresh',
    ],
    ['Delete'],
  ],
  [
    'remote while the left pane shows a session',
    { isLeftPaneRemote: true, leftSessionId: 's2', selectedRemoteFiles: [file('a')] },
    ['Transfer to Left Server'],
    ['Download'],
  ],
  [
    'left session pane',
    { pane: 'local', isLeftPaneRemote: true, leftSessionId: 's2', selectedLocalFiles: [file('a')] },
    ['Transfer to Remote Server', 'Permissions (chmod)...'],
    ['Upload', 'Open in Default App'],
  ],
  [
    'local, one file',
    { pane: 'local', selectedLocalFiles: [file('a.txt')] },
    ['Upload', 'Quick Look', 'View / Edit', 'Open in Default App', 'Checksum (MD5 / SHA-256)...', 'Delete'],
    ['External Editor', 'Permissions (chmod)...', 'Open in Terminal'],
  ],
  [
    'local without a session',
    { pane: 'local', sessionId: null, selectedLocalFiles: [dir('src')] },
    ['Bookmark Folder', 'Calculate Directory Size'],
    ['Upload', 'Pair Folder (Live Auto-Sync)'],
  ],
  [
    'local folder with a session',
    { pane: 'local', selectedLocalFiles: [dir('src')] },
    ['Pair Folder (Live Auto-Sync)'],
    [],
  ],
  [
    'local, nothing selected',
    { pane: 'local' },
    [
      'New File',
      'Reveal in File Explorer',
      'Pair with Remote (Live Auto-Sync)',
      'Compare Directories',
      'Bookmark Current Folder',
    ],
    ['Paste (0 items)'],
  ],
  [
    'local, nothing selected, comparing',
    { pane: 'local', isComparing: true },
    ['Exit Directory Comparison'],
    ['Compare Directories'],
  ],
]

describe('context menu entries', () => {
  it.each(MATRIX)('%s', (_name, inputs, present, absent) => {
    const shown = labels(inputs)
    for (const label of present) expect(shown, label).toContain(label)
    for (const label of absent) expect(shown, label).not.toContain(label)
    expect(shown[0]).not.toBe('|')
    expect(shown[shown.length - 1]).not.toBe('|')
    expect(shown.join(',')).not.toContain('|,|')
  })

  it('the right pane without a session shows only its heading', () => {
    const m = buildMenu({ ...base, sessionId: null, selectedRemoteFiles: [file('a')] })
    expect(m.entries).toEqual([])
    expect(m.heading).toBe('a')
  })

  it('comparison is disabled while the left pane shows a session', () => {
    const m = buildMenu({ ...base, pane: 'local', isLeftPaneRemote: true, leftSessionId: 's2' })
    const compare = m.entries.find((e) => e.kind === 'item' && e.event === 'toggleComparison')
    expect(compare).toMatchObject({ disabled: true, title: 'Directory comparison compares Local vs Remote' })
  })

  it.each<[string, Partial<MenuInputs>, string, string, string]>([
    ['several', { selectedRemoteFiles: [file('a'), file('b'), file('c')] }, '3 items selected', 'Selection', 'server'],
    ['a link', { selectedRemoteFiles: [link('l')] }, 'l', 'Symlink', 'server'],
    ['a folder', { selectedRemoteFiles: [dir('x')] }, 'x', 'Directory', 'server'],
    ['nameless', { selectedRemoteFiles: [file('')] }, '1 item', 'File', 'server'],
    ['local root', { pane: 'local', currentLocalPath: 'C:/' }, 'C:/', 'Local Folder', 'laptop'],
    ['remote folder', {}, 'd', 'Remote Folder', 'server'],
  ])('heading for %s', (_name, inputs, heading, kind, icon) => {
    expect(buildMenu({ ...base, ...inputs })).toMatchObject({ heading, kind, icon })
  })

  it('entries carry the pane and the selection', () => {
    const a = file('a')
    const m = buildMenu({ ...base, pane: 'local', selectedLocalFiles: [a] })
    const del = m.entries.find((e) => e.kind === 'item' && e.event === 'batchDeleteLocal')
    expect(del).toMatchObject({ args: [[a]] })
    const rename = m.entries.find((e) => e.kind === 'item' && e.event === 'rename')
    expect(rename).toMatchObject({ args: ['local', a] })
  })

  it.each([
    ['', 'Root'],
    ['/', '/'],
    ['C:\\', 'C:\\'],
    ['/var/www/', 'www'],
    ['C:\\Users\\me', 'me'],
  ])('folder label of %j', (p, l) => expect(folderLabel(p)).toBe(l))

  it('keeps the menu inside the window margins', () => {
    expect(menuPosition(5, 5, 1000, 800)).toEqual({ x: 10, y: 45 })
    expect(menuPosition(990, 790, 1000, 800)).toEqual({ x: 725, y: 380 })
    expect(menuPosition(300, 200, 1000, 800)).toEqual({ x: 300, y: 200 })
  })
})

describe('the menu component', () => {
  it('emits the entry\'s event with its arguments, then "close"; disabled entries do nothing', async () => {
    const { mount } = await import('@vue/test-utils')
    const { createPinia, setActivePinia } = await import('pinia')
    const { default: SftpContextMenu } = await import('./SftpContextMenu.vue')
    setActivePinia(createPinia())
    const a = file('a.txt')
    const w = mount(SftpContextMenu, {
      props: { show: true, x: 10, y: 50, pane: 'remote', sessionId: 's1', selectedRemoteFiles: [a] },
    })
    await w.find('[data-event="rename"]').trigger('click')
    expect(Object.keys(w.emitted()).filter((k) => k !== 'click')).toEqual(['rename', 'close'])
    expect(w.emitted('rename')![0]).toEqual(['remote', a])
    await w.setProps({
      pane: 'local',
      isLeftPaneRemote: true,
      leftSessionId: 's2',
      selectedLocalFiles: [],
      selectedRemoteFiles: [],
    })
    await w.find('[data-event="toggleComparison"]').trigger('click')
    expect(w.emitted('toggleComparison')).toBeUndefined()
    w.unmount()
  })
})
