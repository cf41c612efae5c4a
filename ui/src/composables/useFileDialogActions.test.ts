import {
  sftpBatchCreateRemoteDirs,
  sftpCancelTransfer,
  sftpCheckConflict,
  sftpCompressRemoteArchive,
  sftpCrawlLocalPaths,
  sftpCreateRemoteDir,
  sftpExtractRemoteArchive,
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
  sftpRemoveLocal,
  sftpRemoveRemoteDir,
  sftpRemoveRemoteFile,
  sftpRenameRemote,
  sftpResetCancelTransfers,
  sftpUpload,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { useSftpStore } from '@/stores/sftp'
import type { FileEntry } from './useBrowserListing'
import { useFileDialogActions, type ToastOptions } from './useFileDialogActions'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const entry = (path: string, is_dir = false): FileEntry => ({ name: path.split('/').pop()!, path, is_dir })
const remote = { kind: 'remote' as const, sessionId: 's1', folder: '/srv' }
let toasts: [string, ToastOptions | undefined][]

beforeEach(() => {
  setActivePinia(createPinia())
  fakeBridge.reset()
  toasts = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
  fakeBridge.handle(sftpListRemote, ({ path }) => [path, []])
  fakeBridge.handle(sftpListLocal, ({ dirPath }) => [dirPath, []])
  fakeBridge.handle(sftpGetRemoteGitStatus, () => null)
  fakeBridge.handle(sftpGetGitStatus, () => null)
})

const actions = () => useFileDialogActions({ showToast: (m, o) => toasts.push([m, o]) })

describe('a deletion in the background', () => {
  it('keeps its banner while cancelling until the command ends, and refuses a second deletion meanwhile', async () => {
    let finish!: (error?: string) => void
    fakeBridge.handle(
      sftpRemoveRemoteDir,
      () => new Promise<void>((resolve, reject) => (finish = (e) => (e ? reject(e) : resolve()))),
    )
    fakeBridge.handle(sftpCancelTransfer, () => null)
    const a = actions()
    expect(a.requestDelete({ pane: 'remote', files: [entry('/srv/big', true)], sessionId: 's1' })).toBe(true)
    const run = a.confirmDelete(false)
    await flushPromises()
    const id = a.activeDeletion.value!.id
    expect(fakeBridge.calls.find((c) => c.cmd === sftpRemoveRemoteDir.commandName)!.args).toEqual({
      sessionId: 's1',
      path: '/srv/big',
      deletionId: id,
      useFastRm: false,
    })

    await a.cancelActiveDeletion()
    expect(fakeBridge.calls.find((c) => c.cmd === sftpCancelTransfer.commandName)!.args).toEqual({ transferId: id })
    // Long after a cancel the command still runs: the banner stays and no second deletion starts.
    await new Promise((r) => setTimeout(r, 1700))
    expect(a.activeDeletion.value?.isCancelling).toBe(true)
    expect(a.requestDelete({ pane: 'local', files: [entry('/tmp/x')], sessionId: null })).toBe(false)
    finish('Deletion cancelled by user')
    await run
    expect(a.activeDeletion.value).toBeNull()
    expect(toasts.map(([m]) => m)).toEqual([
      'Cancelling deletion of big...',
      'A deletion is already running in the background. Please wait or cancel it first.',
      'Deletion of big was cancelled',
    ])
    expect(a.requestDelete({ pane: 'local', files: [entry('/tmp/x')], sessionId: null })).toBe(true)
  })

  it('a local deletion stops between entries and counts the ones done', async () => {
    const a = actions()
    const store = useSftpStore()
    fakeBridge.handle(sftpRemoveLocal, async ({ path }) => {
      if (path === '/l/b') await a.cancelActiveDeletion()
    })
    fakeBridge.handle(sftpCancelTransfer, () => null)
    store.listing.localPath = '/l'
    a.requestDelete({ pane: 'local', files: ['/l/a', '/l/b', '/l/c'].map((p) => entry(p)), sessionId: null })
    await a.confirmDelete(false)
    expect(fakeBridge.calls.filter((c) => c.cmd === sftpRemoveLocal.commandName).map((c) => c.args.path)).toEqual([
      '/l/a',
      '/l/b',
    ])
    expect(toasts.at(-1)![0]).toBe('Deletion of 3 items (a, ...) was cancelled')
  })

  it('a failure that is no cancel says so with the backend text', async () => {
    fakeBridge.handle(sftpRemoveRemoteFile, () => {
      throw 'Permission denied'
    })
    const a = actions()
    a.requestDelete({ pane: 'remote', files: [entry('/srv/f')], sessionId: 's1' })
    await a.confirmDelete(false)
    expect(toasts.at(-1)).toEqual(['Delete failed: Permission denied', { isError: true, duration: 8000 }])
  })
})

describe('dialog submits', () => {
  it('rename and new folder answer the backend text so the dialog can show it', async () => {
    fakeBridge.handle(sftpRenameRemote, () => {
      throw 'Failed to rename: Permission denied'
    })
    fakeBridge.handle(sftpCreateRemoteDir, () => {
      throw 'Failed to create directory: File exists'
    })
    const a = actions()
    expect(await a.rename(remote, entry('/srv/a.txt'), 'a.txt')).toBeNull() // unchanged: nothing to do
    expect(await a.rename(remote, entry('/srv/a.txt'), 'b.txt')).toBe('Failed to rename: Permission denied')
    expect(await a.newFolder(remote, 'x')).toBe('Failed to create directory: File exists')
    expect(fakeBridge.calls.find((c) => c.cmd === sftpRenameRemote.commandName)!.args).toEqual({
      sessionId: 's1',
      oldPath: '/srv/a.txt',
      newPath: '/srv/b.txt',
    })
  })

  it('extracts into a subfolder of the folder, and compresses by name with progress toasts', async () => {
    fakeBridge.handle(sftpExtractRemoteArchive, () => 'ok')
    fakeBridge.handle(sftpCompressRemoteArchive, () => {
      throw 'tar: not found'
    })
    const a = actions()
    await a.extract(remote, entry('/srv/backup.tar.gz'), 'backup')
    await a.compress(remote, ['site'], 'site.zip')
    expect(fakeBridge.calls.find((c) => c.cmd === sftpExtractRemoteArchive.commandName)!.args).toEqual({
      sessionId: 's1',
      archivePath: '/srv/backup.tar.gz',
      targetDir: '/srv/backup',
    })
    expect(toasts).toEqual([
      ['Extracting backup.tar.gz to backup/...', { loading: true }],
      ['Extracted backup.tar.gz to backup/ successfully!', { duration: 3500 }],
      ['Creating site.zip...', { loading: true }],
      ['Compression failed: tar: not found', { isError: true, duration: 6000 }],
    ])
    expect(a.isCompressing.value).toBe(false)
  })

  it('a paste that left a row behind does not say it succeeded', async () => {
    const store = useSftpStore()
    fakeBridge.handle(sftpCrawlLocalPaths, () => ({ files: [], directories: [], ignored: [] }))
    fakeBridge.handle(sftpCheckConflict, () => false)
    fakeBridge.handle(sftpUpload, () => {
      throw 'Write error during upload: disk full'
    })
    fakeBridge.handle(sftpResetCancelTransfers, () => null)
    fakeBridge.handle(sftpBatchCreateRemoteDirs, () => null)
    await store.listing.switchSession('s1', '/srv')
    store.files.copyToClipboard('local', [{ ...entry('/l/a.txt'), size: 3 }])
    const a = actions()
    await a.paste({ kind: 'remote', sessionId: 's1', folder: '/srv' })
    expect(store.transferToast).toMatchObject({ message: 'Paste incomplete: 1 failed', isError: true })
  })
})
