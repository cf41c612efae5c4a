import {
  getSystemFonts,
  sftpBatchCreateLocalDirs,
  sftpBatchCreateRemoteDirs,
  sftpCheckConflict,
  sftpCrawlLocalPaths,
  sftpCrawlRemotePaths,
  sftpDownload,
  sftpListRemote,
  sftpResetCancelTransfers,
  sftpUpload,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import type { FileEntry } from '@/composables/useBrowserListing'
import { useSshStore, type SessionEntry } from '@/stores/ssh'
import { useSftpStore } from '@/stores/sftp'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const folder = (path: string): FileEntry => ({
  name: path.split('/').pop()!,
  path,
  is_dir: true,
  is_symlink: false,
  size: 0,
  modified: 0,
})
const session = (sessionId: string, protocol: SessionEntry['protocol']): SessionEntry => ({
  sessionId,
  host: 'h',
  port: 21,
  username: 'u',
  protocol,
  status: 'connected',
  allowInvalidCerts: false,
})

// An upload of folders into "/r", where "old" exists: the files of a folder that is new there are
// sent without a conflict check, the files of an existing one are checked one by one.
describe('folder upload: which destination folders are new', () => {
  let listing: () => unknown
  beforeEach(() => {
    setActivePinia(createPinia())
    fakeBridge.reset()
    localStorage.clear()
    // As the servers answer it: an SFTP stat finds a folder, an FTP size request never does.
    fakeBridge.handle(sftpCheckConflict, ({ sessionId, path }) => ({
      exists: sessionId === 'sftp1' && path === '/r/old',
      size: 0,
      modified: 0,
    }))
    fakeBridge.handle(sftpCrawlLocalPaths, ({ paths }) => ({
      files: (paths as string[]).map((p) => ({
        local_path: `${p}/f`,
        remote_path: `/r${p.slice(2)}/f`,
        file_name: 'f',
        size: 1,
      })),
      directories: [],
    }))
    fakeBridge.handle(sftpUpload, ({ transferId, fileSize }) =>
      fakeBridge.emit(`sftp:progress:${transferId}`, {
        transfer_id: transferId,
        bytes_transferred: fileSize,
        total_bytes: fileSize,
        speed_bytes_per_sec: 0,
        is_complete: true,
        error: null,
      }),
    )
    listing = () => [
      '/r',
      [
        { name: 'old', path: '/r/old', is_dir: true },
        { name: 'notes.txt', path: '/r/notes.txt', is_dir: false },
      ],
    ]
    fakeBridge.handle(sftpListRemote, () => listing())
    for (const cmd of [sftpBatchCreateRemoteDirs.commandName, sftpResetCancelTransfers.commandName])
      fakeBridge.handle(cmd, () => null)
    fakeBridge.handle(getSystemFonts, () => [])
    useSshStore().sessions = [session('sftp1', 'sftp'), session('ftp1', 'ftp'), session('ftps1', 'ftps')]
  })

  const checkedAfterUpload = async (sessionId: string) => {
    await useSftpStore().pipeline.startBatchUpload(sessionId, [folder('/l/new'), folder('/l/old')], '/r')
    return fakeBridge.calls.filter((c) => c.cmd === sftpCheckConflict.commandName).map((c) => String(c.args.path))
  }

  it.each([
    ['SFTP, by the stat of each folder', 'sftp1', ['/r/new', '/r/old', '/r/old/f']],
    ['FTP, by the listing of the folder they go into', 'ftp1', ['/r/old/f']],
    ['FTPS, by the listing of the folder they go into', 'ftps1', ['/r/old/f']],
  ])('%s', async (_name, sessionId, checked) => {
    expect(await checkedAfterUpload(sessionId)).toEqual(checked)
  })

  it('on FTP a destination listing that fails counts every folder as existing', async () => {
    listing = () => {
      throw "Failed to change directory to '/r': Invalid response: [550] Permission denied."
    }
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await checkedAfterUpload('ftp1')).toEqual(['/r/new/f', '/r/old/f'])
    vi.restoreAllMocks()
  })
})

// A folder download whose crawl could not read some folders: each shows in the Failed / Skipped
// tab with the server's reason, and the folder card never says the folder arrived.
describe('folder download: folders the crawl could not read', () => {
  const unreadAnswer = (unread: { remote_path: string; error: string }[]) => ({
    files: [{ remote_path: '/r/app/a.txt', local_path: '/l/app/a.txt', file_name: 'a.txt', size: 1 }],
    directories: [
      { remote_path: '/r/app', local_path: '/l/app', dir_name: 'app' },
      ...unread.map((u) => ({
        remote_path: u.remote_path,
        local_path: `/l${u.remote_path.slice(2)}`,
        dir_name: u.remote_path.split('/').pop()!,
      })),
    ],
    unread_directories: unread.map((u) => ({
      remote_path: u.remote_path,
      local_path: `/l${u.remote_path.slice(2)}`,
      dir_name: u.remote_path.split('/').pop()!,
      error: u.error,
    })),
  })
  let answer: unknown
  beforeEach(() => {
    setActivePinia(createPinia())
    fakeBridge.reset()
    localStorage.clear()
    fakeBridge.handle(sftpCheckConflict, () => ({ exists: false, size: 0, modified: 0 }))
    fakeBridge.handle(sftpCrawlRemotePaths, () => answer)
    fakeBridge.handle(sftpDownload, ({ transferId }) =>
      fakeBridge.emit(`sftp:progress:${transferId}`, {
        transfer_id: transferId,
        bytes_transferred: 1,
        total_bytes: 1,
        speed_bytes_per_sec: 0,
        is_complete: true,
        error: null,
      }),
    )
    for (const cmd of [sftpBatchCreateLocalDirs.commandName, sftpResetCancelTransfers.commandName])
      fakeBridge.handle(cmd, () => null)
    fakeBridge.handle(getSystemFonts, () => [])
    useSshStore().sessions = [session('sftp1', 'sftp')]
  })

  // The failed rows and whether the card ever said complete.
  const download = async () => {
    const store = useSftpStore()
    let saidComplete = false
    const stop = watch(
      () => store.activeFolderDownload?.isComplete,
      (complete) => {
        saidComplete ||= !!complete
      },
      { flush: 'sync' },
    )
    await store.pipeline.startBatchDownload('sftp1', [folder('/r/app')], '/l')
    stop()
    // Newest first in the tab: the order does not matter here.
    return {
      failed: store.queue.failedTransfers.map((r) => [r.remote_path, r.local_path, r.error]).sort(),
      saidComplete,
    }
  }

  it.each([
    ['one folder refused', [{ remote_path: '/r/app/locked', error: 'Permission denied' }]],
    [
      'a folder refused and one too deep',
      [
        { remote_path: '/r/app/locked', error: 'Invalid response: [550] Permission denied.' },
        { remote_path: '/r/app/deep', error: "Folder tree too deep at '/r/app/deep'" },
      ],
    ],
  ])('%s', async (_name, unread) => {
    answer = unreadAnswer(unread)
    const { failed, saidComplete } = await download()
    expect(failed).toEqual(
      unread.map((u) => [u.remote_path, `/l${u.remote_path.slice(2)}`, `Folder not read: ${u.error}`]).sort(),
    )
    expect(saidComplete).toBe(false)
  })

  it('a crawl that read every folder still ends complete', async () => {
    answer = unreadAnswer([])
    const { failed, saidComplete } = await download()
    expect(failed).toEqual([])
    expect(saidComplete).toBe(true)
  })
})
