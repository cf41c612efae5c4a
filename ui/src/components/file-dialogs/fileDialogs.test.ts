import { sftpCalculateRemoteChecksum } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { pasteMessage } from '@/composables/useFileDialogActions'
import type { BatchReport } from '@/composables/transferTypes'
import {
  checksumVerdict,
  defaultArchiveName,
  deletionTitle,
  findClash,
  localExtractTarget,
  makeDeletionId,
  remoteExtractTarget,
  renamedPath,
  renameSelection,
  stripArchiveEnding,
  symlinkPath,
  withArchiveFormat,
} from '@/utils/fileDialogs'
import SftpChecksumModal from './SftpChecksumModal.vue'
import SftpCompressModal from './SftpCompressModal.vue'
import SftpDeleteConfirmModal from './SftpDeleteConfirmModal.vue'
import SftpDeletionBanner from './SftpDeletionBanner.vue'
import SftpNewFileModal from './SftpNewFileModal.vue'
import SftpNewFolderModal from './SftpNewFolderModal.vue'
import SftpRenameModal from './SftpRenameModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

beforeEach(() => {
  setActivePinia(createPinia())
  fakeBridge.reset()
  document.body.innerHTML = ''
})

describe('dialog rules', () => {
  it.each([
    ['a.tar.gz', false, 'a.tar'],
    ['.bashrc', false, '.bashrc'],
    ['.config.json', false, '.config'],
    ['Makefile', false, 'Makefile'],
    ['photos.2024', true, 'photos.2024'],
  ])('renaming %s (folder %s) preselects %s', (name, isDir, selected) => {
    const [from, to] = renameSelection(name, isDir)
    expect(name.slice(from, to)).toBe(selected)
  })

  it.each([
    ['/home/u/a.txt', 'b.txt', '/home/u/b.txt'],
    ['/a.txt', 'b.txt', '/b.txt'],
    ['C:\\a.txt', 'b.txt', 'C:\\b.txt'],
    ['C:\\dir\\a.txt', 'b.txt', 'C:\\dir\\b.txt'],
    ['C:/a.txt', 'b.txt', 'C:/b.txt'],
    ['a.txt', 'b.txt', 'b.txt'],
  ])('renaming %s to %s gives %s', (oldPath, name, path) => {
    expect(renamedPath(oldPath, name)).toBe(path)
  })

  it('joins folders and names for extraction and links', () => {
    expect([
      remoteExtractTarget('/srv', 'x'),
      remoteExtractTarget('/', 'x'),
      localExtractTarget('/home/u', 'x'),
      localExtractTarget('C:\\data', 'x'),
    ]).toEqual(['/srv/x', '/x', '/home/u/x', 'C:\\data\\x'])
    expect([symlinkPath('/srv/app/', 'cur'), symlinkPath('C:\\d', 'l'), symlinkPath('/', 'l')]).toEqual([
      '/srv/app/cur',
      'C:/d/l',
      '/l',
    ])
  })

  it('names archives: one entry, several, switching format, extracting', () => {
    expect([defaultArchiveName(['site']), defaultArchiveName(['a', 'b'], new Date('2026-03-04T23:30:00Z'))]).toEqual([
      'site.tar.gz',
      'archive-2026-03-04.tar.gz',
    ])
    expect([
      withArchiveFormat('site.tar.gz', '.zip'),
      withArchiveFormat('site.zip', '.tar.gz'),
      withArchiveFormat('Site.TGZ', '.zip'),
      withArchiveFormat('v1.2', '.zip'),
    ]).toEqual(['site.zip', 'site.tar.gz', 'Site.zip', 'v1.2.zip'])
    expect(['backup.tar.gz', 'x.TAR.XZ', 'y.7z', 'notes.txt', 'a.tar.gz.zip'].map(stripArchiveEnding)).toEqual([
      'backup',
      'x',
      'y',
      'notes.txt',
      'a.tar.gz',
    ])
  })

  it('finds a clash by exact name, or ignoring case where the side says so; ".." never clashes', () => {
    const items = [
      { name: 'readme', is_dir: false },
      { name: '..', is_dir: true },
    ]
    expect([
      findClash(items, 'Readme', false),
      findClash(items, ' readme ', false)?.name,
      findClash(items, 'README', true)?.name,
      findClash(items, '..', false),
    ]).toEqual([undefined, 'readme', 'readme', undefined])
  })

  it('titles deletions and makes deletion ids the backend recognises', () => {
    expect([deletionTitle(['a']), deletionTitle(['']), deletionTitle(['a', 'b', 'c'])]).toEqual([
      'a',
      'item',
      '3 items (a, ...)',
    ])
    expect(makeDeletionId(1700000000000)).toMatch(/^del-1700000000000-[0-9a-z]{1,5}$/)
  })

  it.each([
    ['', 'none'],
    ['  ', 'none'],
    ['ABC123', 'md5'],
    [' def456 ', 'sha256'],
    ['abc', 'mismatch'],
  ])('checksum %j is %s', (expected, verdict) => {
    expect(checksumVerdict(expected, 'abc123', 'DEF456')).toBe(verdict)
  })

  it('says "Pasted items successfully" only when every row arrived', () => {
    const report = (outcomes: string[], cancelled = false) =>
      ({
        cancelled,
        rows: new Map(outcomes.map((o, i) => [`t${i}`, { source: `/s/${i}`, outcome: o }])),
      }) as BatchReport
    expect(
      [
        null,
        report(['completed', 'completed']),
        report(['completed', 'failed', 'skipped', 'ignored']),
        report(['cancelled']),
        report([], true),
      ].map(pasteMessage),
    ).toEqual([
      { message: 'Pasted items successfully', isError: false },
      { message: 'Pasted items successfully', isError: false },
      { message: 'Paste incomplete: 1 failed, 2 skipped', isError: true },
      { message: 'Paste incomplete: 1 cancelled', isError: false },
      { message: 'Paste cancelled', isError: false },
    ])
  })
})

const wait = () => new Promise((r) => setTimeout(r, 60))

describe('dialogs', () => {
  it('rename selects the name before its extension and submits the trimmed name', async () => {
    const w = mount(SftpRenameModal, {
      props: { show: true, target: 'remote', initialName: 'a.tar.gz' },
      attachTo: document.body,
    })
    await wait()
    const input = w.find('[data-testid="rename-input"]').element as HTMLInputElement
    expect([document.activeElement === input, input.value.slice(input.selectionStart!, input.selectionEnd!)]).toEqual([
      true,
      'a.tar',
    ])
    expect(w.text()).toContain('Rename Item (Remote)')
    await w.find('[data-testid="rename-input"]').setValue('  b.tar.gz ')
    await w.find('[data-testid="rename-input"]').trigger('keydown', { key: 'Enter' })
    await w.find('[data-testid="rename-input"]').setValue('   ')
    await w.find('[data-testid="rename-submit"]').trigger('click')
    expect(w.emitted('submit')).toEqual([['b.tar.gz']])
  })

  it('rename refuses the name of another entry, which it would replace, and lets the entry change its own case', async () => {
    const existing = [
      { name: 'a.txt', is_dir: false },
      { name: 'docs', is_dir: true },
      { name: 'c.txt', is_dir: false },
    ]
    const w = mount(SftpRenameModal, {
      props: { show: true, target: 'local', initialName: 'c.txt', existingItems: existing },
    })
    const input = w.find('[data-testid="rename-input"]')
    for (const taken of ['a.txt', ' docs ']) {
      await input.setValue(taken)
      await input.trigger('keydown', { key: 'Enter' })
      await w.find('[data-testid="rename-submit"]').trigger('click')
    }
    expect([
      w.find('[data-testid="clash-note"]').text(),
      w.find('[data-testid="rename-submit"]').attributes('disabled'),
    ]).toEqual(['🚫 A directory named "docs" already exists.', ''])
    await input.setValue('C.txt')
    await input.trigger('keydown', { key: 'Enter' })
    expect([w.find('[data-testid="clash-note"]').exists(), w.emitted('submit')]).toEqual([false, [['C.txt']]])
  })

  it('a new local folder named like another only in case is allowed here; the same name is refused', async () => {
    const w = mount(SftpNewFolderModal, {
      props: { show: true, target: 'local', existingItems: [{ name: 'readme', is_dir: false }] },
    })
    const input = w.find('[data-testid="new-folder-input"]')
    await input.setValue('Readme')
    expect([
      w.find('[data-testid="clash-note"]').exists(),
      w.find('[data-testid="new-folder-submit"]').attributes('disabled'),
    ]).toEqual([false, undefined])
    await input.setValue('readme')
    expect(w.find('[data-testid="clash-note"]').text()).toBe('🚫 A file named "readme" already exists.')
    await input.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('submit')).toBeUndefined()
  })

  it('a new file over an existing file asks twice; Back returns to the field; a folder cannot be replaced', async () => {
    const existing = [
      { name: 'notes.txt', is_dir: false, size: 2048, modified: 0 },
      { name: 'src', is_dir: true },
    ]
    const w = mount(SftpNewFileModal, {
      props: { show: true, target: 'remote', existingItems: existing },
      attachTo: document.body,
    })
    const input = () => w.find('[data-testid="new-file-input"]')
    await input().setValue('src')
    expect(w.find('[data-testid="new-file-submit"]').attributes('disabled')).toBeDefined()
    await input().setValue('notes.txt')
    expect(w.find('[data-testid="clash-note"]').text()).toContain('A file named "notes.txt" already exists (2 KB).')
    expect(w.find('[data-testid="new-file-submit"]').text()).toBe('Overwrite...')
    await w.find('[data-testid="new-file-submit"]').trigger('click')
    expect(w.find('[data-testid="overwrite-step"]').text()).toContain(
      'A file named "notes.txt" already exists on the remote server.',
    )
    await w.find('[data-testid="overwrite-back"]').trigger('click')
    expect(input().exists()).toBe(true)
    await w.find('[data-testid="new-file-submit"]').trigger('click')
    // Escape in the second step goes back, it does not close.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect([input().exists(), w.emitted('close')]).toEqual([true, undefined])
    await w.find('[data-testid="new-file-submit"]').trigger('click')
    await w.find('[data-testid="overwrite-confirm"]').trigger('click')
    expect(w.emitted('submit')).toEqual([['notes.txt', true]])
    const fresh = mount(SftpNewFileModal, { props: { show: true, target: 'local', existingItems: existing } })
    await fresh.find('[data-testid="new-file-input"]').setValue('new.ts')
    await fresh.find('[data-testid="new-file-submit"]').trigger('click')
    expect(fresh.emitted('submit')).toEqual([['new.ts', false]])
  })

  it('compress proposes site.tar.gz, switches to site.zip and back', async () => {
    const w = mount(SftpCompressModal, {
      props: { show: true, target: 'local', selectedItems: [{ name: 'site' }], currentPath: '/w' },
    })
    await flushPromises()
    const name = () => (w.find('[data-testid="archive-name"]').element as HTMLInputElement).value
    const seen = [name()]
    await w.find('[data-testid="format-.zip"]').trigger('click')
    seen.push(name())
    await w.find('[data-testid="format-.tar.gz"]').trigger('click')
    seen.push(name())
    expect(seen).toEqual(['site.tar.gz', 'site.zip', 'site.tar.gz'])
    expect(w.text()).toContain('Archiving 1 item in /w')
    await w.find('[data-testid="compress-submit"]').trigger('click')
    expect(w.emitted('submit')).toEqual([['site.tar.gz', '.tar.gz']])
  })

  it('checksums both digests at once and matches a pasted upper-case value', async () => {
    fakeBridge.handle(sftpCalculateRemoteChecksum, ({ algorithm }) =>
      algorithm === 'md5' ? 'd41d8cd98f00b204e9800998ecf8427e' : Promise.reject('Permission denied'),
    )
    const file = { name: 'a.bin', path: '/srv/a.bin', is_dir: false, size: 0 }
    const w = mount(SftpChecksumModal, { props: { show: true, target: 'remote', file, sessionId: 's1' } })
    await flushPromises()
    expect(w.find('[data-testid="checksum-md5"]').text()).toBe('d41d8cd98f00b204e9800998ecf8427e')
    expect([w.find('[data-testid="checksum-sha256"]').text(), w.find('[data-testid="dialog-error"]').text()]).toEqual([
      '—',
      'SHA-256 failed: Permission denied',
    ])
    await w.find('[data-testid="checksum-expected"]').setValue('D41D8CD98F00B204E9800998ECF8427E')
    expect(w.find('[data-testid="checksum-verdict"]').text()).toBe('Match! (MD5 checksum matched)')
    expect(
      fakeBridge.calls.filter((c) => c.cmd === sftpCalculateRemoteChecksum.commandName).map((c) => c.args),
    ).toEqual([
      { sessionId: 's1', path: '/srv/a.bin', algorithm: 'md5' },
      { sessionId: 's1', path: '/srv/a.bin', algorithm: 'sha256' },
    ])
  })
})

describe('deletion banner', () => {
  it('shows the progress of several entries and holds Cancel while cancelling', async () => {
    const deletion = {
      id: 'del-1-a',
      pane: 'remote' as const,
      title: '3 items (a, ...)',
      totalCount: 3,
      completedCount: 2,
      isCancelling: false,
      sessionId: 's1',
    }
    const w = mount(SftpDeletionBanner, { props: { deletion } })
    expect(w.text()).toContain('Deleting "3 items (a, ...)"')
    expect(w.text()).toContain('Remote server • 2/3 items')
    await w.find('[data-testid="deletion-cancel"]').trigger('click')
    await w.setProps({ deletion: { ...deletion, isCancelling: true } })
    expect([
      w.text().startsWith('Cancelling deletion... "3 items'),
      w.find('[data-testid="deletion-cancel"]').attributes('disabled'),
    ]).toEqual([true, ''])
    expect(w.emitted('cancel')).toHaveLength(1)
  })
})

// The delete question takes Enter as its answer, as the naming dialogs take it in their field.
describe('the delete question', () => {
  it.each([
    ['shown, Enter confirms', true, [[false]]],
    ['hidden, Enter is left alone', false, undefined],
  ])('%s', async (_name, show, confirmed) => {
    const target = { pane: 'local', files: [{ name: 'a.txt', path: '/l/a.txt', is_dir: false, size: 3, modified: 0 }] }
    const w = mount(SftpDeleteConfirmModal, { props: { show, target: target as never }, attachTo: document.body })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flushPromises()
    expect(w.emitted('confirm')).toEqual(confirmed)
    w.unmount()
  })
})
