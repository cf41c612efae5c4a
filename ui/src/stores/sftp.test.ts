import {
  getSystemFonts,
  sftpBatchCreateLocalDirs,
  sftpBatchCreateRemoteDirs,
  sftpCancelAllTransfers,
  sftpCancelTransfer,
  sftpCheckConflict,
  sftpCopyLocalPaths,
  sftpCopyRemotePaths,
  sftpCrawlLocalPaths,
  sftpCrawlRemotePaths,
  sftpDownload,
  sftpGetDefaultLocalPath,
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
  sftpMoveLocalPaths,
  sftpMoveRemotePaths,
  sftpRemoveLocal,
  sftpRemoveRemoteDir,
  sftpRemoveRemoteFile,
  sftpResetCancelTransfers,
  sftpTransferRemoteToRemote,
  sftpUpload,
  sshConnect,
  sshDisconnect,
  transferGateRun,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { watch } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import { folderCardLines } from '@/components/browser/folderCard'
import { createIdMaker, serverLabel } from '@/composables/transferRows'
import type { FileEntry } from '@/composables/useBrowserListing'
import { CANCEL_NOTES, type TransferRow } from '@/composables/useTransferQueue'
import { useSshStore, type SessionEntry } from './ssh'
import { useSftpStore } from './sftp'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const TRANSFER_COMMANDS = [
  sftpDownload.commandName,
  sftpUpload.commandName,
  sftpTransferRemoteToRemote.commandName,
] as const
const destOf = (cmd: string, args: Record<string, unknown>) =>
  String(
    cmd === sftpDownload.commandName
      ? args.localPath
      : cmd === sftpUpload.commandName
        ? args.remotePath
        : args.destPath,
  )

// The backend as the store sees it: transfers that end at once unless held, destinations that
// exist, crawls that answer what the test scripts.
const existing = new Set<string>()
const failing = new Map<string, string>()
const held = new Map<string, { resolve: () => void; reject: (e: string) => void }>()
let hold = false
let crawl: (args: Record<string, unknown>) => unknown = () => ({ files: [], directories: [] })

function backend() {
  for (const cmd of TRANSFER_COMMANDS) {
    fakeBridge.handle(cmd, (args) => {
      const dest = destOf(cmd, args)
      const id = String(args.transferId)
      if (failing.has(dest)) throw failing.get(dest)
      const finish = () =>
        fakeBridge.emit(`sftp:progress:${id}`, {
          transfer_id: id,
          bytes_transferred: Number(args.fileSize ?? 0),
          total_bytes: Number(args.fileSize ?? 0),
          speed_bytes_per_sec: 0,
          is_complete: true,
          error: null,
        })
      if (!hold) return finish()
      return new Promise<void>((resolve, reject) => held.set(id, { resolve: () => (finish(), resolve()), reject }))
    })
  }
  fakeBridge.handle(sftpCheckConflict, ({ path }) => ({ exists: existing.has(String(path)), size: 5, modified: 0 }))
  fakeBridge.handle(sftpCrawlRemotePaths, (args) => crawl(args))
  fakeBridge.handle(sftpCrawlLocalPaths, (args) => crawl(args))
  for (const cmd of [
    sftpCancelTransfer.commandName,
    sftpCancelAllTransfers.commandName,
    sftpResetCancelTransfers.commandName,
    sftpBatchCreateLocalDirs.commandName,
    sftpBatchCreateRemoteDirs.commandName,
    sftpRemoveLocal.commandName,
    sftpRemoveRemoteFile.commandName,
    sftpRemoveRemoteDir.commandName,
    sftpMoveLocalPaths.commandName,
    sftpCopyLocalPaths.commandName,
    sftpMoveRemotePaths.commandName,
    sftpCopyRemotePaths.commandName,
  ])
    fakeBridge.handle(cmd, () => null)
  fakeBridge.handle(sftpListLocal, ({ dirPath }) => [dirPath || '/home/me', []])
  fakeBridge.handle(sftpListRemote, ({ path }) => [path === '.' ? '/home/u' : path, []])
  fakeBridge.handle(sftpGetDefaultLocalPath, () => '/home/me')
  fakeBridge.handle(sftpGetGitStatus, () => null)
  fakeBridge.handle(sftpGetRemoteGitStatus, () => null)
  fakeBridge.handle(getSystemFonts, () => [])
}

const session = (sessionId: string, extra: Partial<SessionEntry> = {}): SessionEntry => ({
  sessionId,
  host: 'h',
  port: 22,
  username: 'u',
  protocol: 'sftp',
  status: 'connected',
  allowInvalidCerts: false,
  ...extra,
})

function store() {
  setActivePinia(createPinia())
  useSshStore().sessions = [session('s1'), session('s2', { host: 'other' })]
  return useSftpStore()
}

const file = (path: string, size = 10): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  is_dir: false,
  size,
  modified: 0,
})
const folder = (path: string): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  is_dir: true,
  size: 0,
  modified: 0,
})
const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
const sentTo = () =>
  fakeBridge.calls
    .filter((c) => (TRANSFER_COMMANDS as readonly string[]).includes(c.cmd))
    .map((c) => destOf(c.cmd, c.args))
const rows = (list: readonly TransferRow[]) => list.map((r) => [r.file_name, r.status, r.error ?? null])
const settle = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  fakeBridge.reset()
  existing.clear()
  failing.clear()
  held.clear()
  hold = false
  crawl = () => ({ files: [], directories: [] })
  backend()
})
afterEach(() => vi.useRealTimers())

describe('ids and labels', () => {
  it('ids made in one millisecond differ by their counter', () => {
    vi.setSystemTime(1_700_000_000_123)
    const make = createIdMaker()
    const [a, b] = [make('dl'), make('crawl-ul')]
    expect(a).toMatch(/^dl-1700000000123-[0-9a-z]{0,5}-0$/)
    expect(b).toMatch(/^crawl-ul-1700000000123-[0-9a-z]{0,5}-1$/)
  })

  it.each([
    [undefined, 'sftp://remote'],
    ['missing', 'sftp://remote'],
    ['p2222', 'sftp://u@h:2222'],
    ['ftp21', 'ftp://anon@f'],
    ['ssh21', 'sftp://u@h'],
    ['ftps990', 'ftps://anon@f:990'],
  ])('serverLabel(%j) is %j', (id, label) => {
    const sessions = [
      session('p2222', { port: 2222 }),
      session('ssh21', { port: 21 }),
      session('ftp21', { protocol: 'ftp', port: 21, username: 'anon', host: 'f' }),
      session('ftps990', { protocol: 'ftps', port: 990, username: 'anon', host: 'f' }),
    ]
    expect(serverLabel(sessions, id)).toBe(label)
  })
})

describe('single files', () => {
  type Start = (s: ReturnType<typeof store>) => Promise<unknown>
  it.each<[string, Start, string, Record<string, unknown>]>([
    [
      'download into a folder written with backslashes',
      (s) => s.pipeline.startDownload('s1', file('/r/a.txt'), 'C:\\Users\\me\\'),
      sftpDownload.commandName,
      { localPath: 'C:/Users/me/a.txt', remotePath: '/r/a.txt', fileSize: 10 },
    ],
    [
      'download of an empty file',
      (s) => s.pipeline.startDownload('s1', file('/r/a.txt', 0), '/tmp'),
      sftpDownload.commandName,
      { localPath: '/tmp/a.txt', fileSize: 0 },
    ],
    [
      'upload into the root',
      (s) => s.pipeline.startUpload('s1', file('/l/a.txt'), '/'),
      sftpUpload.commandName,
      { remotePath: '/a.txt', localPath: '/l/a.txt' },
    ],
    [
      'upload into the pane folder',
      async (s) => {
        await s.listing.switchSession('s1', '/srv/www/')
        return s.pipeline.startUpload('s1', file('/l/a.txt'))
      },
      sftpUpload.commandName,
      { remotePath: '/srv/www/a.txt' },
    ],
    [
      'remote to remote of an empty file',
      (s) => s.pipeline.transferRemoteToRemote('s1', 's2', file('/r/a.txt', 0), '\\dst\\'),
      sftpTransferRemoteToRemote.commandName,
      { srcSessionId: 's1', destSessionId: 's2', srcPath: '/r/a.txt', destPath: '/dst/a.txt', fileSize: null },
    ],
  ])('%s', async (_, start, cmd, args) => {
    const s = store()
    await start(s)
    expect(argsOf(cmd)).toEqual([expect.objectContaining({ ...args, conflictAction: 'overwrite' })])
    expect(rows(s.queue.completedTransfers)).toEqual([['a.txt', 'completed', null]])
  })

  it('sends the FTP transfer mode current for each file', async () => {
    const s = store()
    await s.pipeline.startDownload('s1', file('/r/a'), '/tmp')
    const { useSettingsStore } = await import('./settings')
    useSettingsStore().ftpTransferMode = 'ascii'
    await s.pipeline.startUpload('s1', file('/l/b'), '/r')
    expect([
      argsOf(sftpDownload.commandName)[0].ftpTransferMode,
      argsOf(sftpUpload.commandName)[0].ftpTransferMode,
    ]).toEqual(['auto', 'ascii'])
  })

  it('a file the user skips sends nothing and shows its full size as done', async () => {
    const s = store()
    existing.add('/tmp/a')
    const done = s.pipeline.startDownload('s1', file('/r/a', 42), '/tmp')
    await settle()
    s.conflicts.resolveConflict('skip')
    await done
    expect(argsOf(sftpDownload.commandName)).toEqual([])
    expect(s.queue.failedTransfers.map((r) => [r.error, r.bytes_transferred, r.total_bytes])).toEqual([
      ['Skipped (file exists)', 42, 42],
    ])
  })

  it('a download with no local folder lists the default one and goes there', async () => {
    const s = store()
    await s.pipeline.startDownload('s1', file('/r/a'))
    expect([s.listing.localPath, argsOf(sftpDownload.commandName)[0].localPath]).toEqual(['/home/me', '/home/me/a'])
  })

  it('a cancelled running file leaves exactly one row, cancelled, when its command fails late', async () => {
    const s = store()
    hold = true
    const pending = s.pipeline.startDownload('s1', file('/r/a'), '/tmp').catch((e) => e)
    await settle()
    const id = argsOf(sftpDownload.commandName)[0].transferId as string
    await s.queue.cancelTransfer(id)
    held.get(id)!.reject('Transfer cancelled by user')
    expect(await pending).toBe('Transfer cancelled by user')
    expect(rows(s.queue.transfers)).toEqual([['a', 'failed', 'Cancelled by user']])
  })

  // The pipeline tells the queue whether the destination held a file, so that a cancel can say
  // what it left there.
  it.each([
    ['a new destination', 'ask', false, null, CANCEL_NOTES.partialKept],
    ['an old file the user overwrites', 'ask', true, 'overwrite', CANCEL_NOTES.oldKept],
    ['a destination never checked', 'overwrite', true, null, CANCEL_NOTES.uploadEither],
  ] as const)('a cancelled upload to %s says what was left', async (_name, policy, exists, answer, note) => {
    const s = store()
    s.conflicts.conflictPolicy = policy
    if (exists) existing.add('/r/a')
    hold = true
    const pending = s.pipeline.startUpload('s1', file('/l/a'), '/r').catch(() => {})
    for (let i = 0; i < 10 && !argsOf(sftpUpload.commandName).length; i++) {
      if (answer && s.conflicts.activeConflictDialog) s.conflicts.resolveConflict(answer)
      await settle()
    }
    const id = argsOf(sftpUpload.commandName)[0].transferId as string
    fakeBridge.emit(`sftp:progress:${id}`, {
      transfer_id: id,
      bytes_transferred: 4,
      total_bytes: 10,
      speed_bytes_per_sec: 4,
      is_complete: false,
      error: null,
    })
    s.queue.removeTransfers([id])
    held.get(id)!.reject('Transfer cancelled by user')
    await pending
    expect(s.queue.failedTransfers.map((r) => [r.file_name, r.error, r.cancel_note])).toEqual([
      ['a', 'Cancelled by user', note],
    ])
  })

  it('a cancel-all leaves one cancelled row per file and frees the next transfer at once', async () => {
    const s = store()
    hold = true
    const first = s.pipeline.startDownload('s1', file('/r/a'), '/tmp').catch(() => {})
    await settle()
    await s.queue.cancelAllTransfers()
    held.get(argsOf(sftpDownload.commandName)[0].transferId as string)!.reject('Transfer cancelled by user')
    await first
    hold = false
    await s.pipeline.startUpload('s1', file('/l/b'), '/r')
    expect(rows(s.queue.transfers)).toEqual([
      ['b', 'completed', null],
      ['a', 'failed', 'Cancelled by user'],
    ])
    expect(fakeBridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('sftp_') && c.includes('cancel'))).toEqual([
      sftpCancelAllTransfers.commandName,
      sftpResetCancelTransfers.commandName,
    ])
  })
})

describe('sending rows again', () => {
  it('requeue keeps ids but gives a cancelled row a fresh one; each goes back its own road', async () => {
    const s = store()
    await s.pipeline.startDownload('s1', file('/r/a'), '/tmp')
    await s.pipeline.transferRemoteToRemote('s1', 's1', file('/r/same'), '/copy')
    hold = true
    const pending = s.pipeline.startUpload('s1', file('/l/c'), '/').catch(() => {})
    await settle()
    const cancelledId = argsOf(sftpUpload.commandName)[0].transferId as string
    await s.queue.cancelTransfer(cancelledId)
    held.get(cancelledId)!.reject('Transfer cancelled by user')
    await pending
    hold = false
    const before = new Map(s.queue.transfers.map((r) => [r.file_name, r.transfer_id]))
    fakeBridge.calls.length = 0
    await s.pipeline.requeueAll('all')
    const after = new Map(s.queue.transfers.map((r) => [r.file_name, r.transfer_id]))
    expect([after.get('a'), after.get('same')]).toEqual([before.get('a'), before.get('same')])
    expect(after.get('c')).not.toBe(cancelledId)
    expect(after.get('c')).toMatch(/^ul-/)
    expect(rows(s.queue.transfers).map((r) => r[1])).toEqual(['completed', 'completed', 'completed'])
    expect(
      argsOf(sftpTransferRemoteToRemote.commandName).map((a) => [a.srcSessionId, a.destSessionId, a.destPath]),
    ).toEqual([['s1', 's1', '/copy/same']])
    expect(argsOf(sftpUpload.commandName).map((a) => [a.transferId, a.remotePath])).toEqual([[after.get('c'), '/c']])
    expect(argsOf(sftpDownload.commandName).map((a) => a.localPath)).toEqual(['/tmp/a'])
  })

  it('rows of a session that a reconnect replaced follow the new session, and its file is read there', async () => {
    const s = store()
    const ssh = useSshStore()
    let n = 0
    fakeBridge.handle(sshConnect, () => `c${++n}`)
    fakeBridge.handle(sshDisconnect, () => null)
    const gone = new Set<string>()
    fakeBridge.handle(sftpCheckConflict, ({ sessionId, path }) => {
      if (gone.has(String(sessionId))) throw `Session '${sessionId}' not found`
      return { exists: existing.has(String(path)), size: 104_282, modified: 1_700_000_000 }
    })
    const old = await ssh.connect({ host: 'h', port: 22, username: 'u', auth: { type: 'Agent' } })
    // A failed upload, a skipped download, a failed copy from the old server, a folder whose crawl failed.
    failing.set('/r/up', `Write error during upload: connection closed`)
    failing.set('/other/cp', `Session '${old}' not found`)
    await s.pipeline.startUpload(old, file('/l/up'), '/r').catch(() => {})
    existing.add('/tmp/dl')
    s.conflicts.conflictPolicy = 'skip'
    await s.pipeline.startDownload(old, file('/r/dl'), '/tmp')
    await s.pipeline.transferRemoteToRemote(old, 's2', file('/r/cp'), '/other').catch(() => {})
    crawl = () => {
      throw "Failed to read remote directory '/r/tree': connection closed"
    }
    await s.pipeline.startBatchDownload(old, [folder('/r/tree')], '/dl')
    // A file still queued behind the paused queue.
    s.queue.pauseQueue()
    const queued = s.pipeline.startBatchUpload(old, [file('/l/q')], '/r')
    await settle()
    expect(s.queue.failedTransfers.map((r) => r.session_id === old || r.src_session_id === old)).toEqual([
      true,
      true,
      true,
      true,
    ])

    const now = await ssh.reconnect(old)
    gone.add(old)
    failing.clear()
    existing.clear()
    existing.add('/r/up')
    s.conflicts.conflictPolicy = 'ask'
    crawl = () => ({
      files: [{ remote_path: '/r/tree/x', local_path: '/dl/tree/x', file_name: 'x', size: 1 }],
      directories: [],
    })
    fakeBridge.calls.length = 0
    s.queue.processQueue()
    await queued
    const requeue = s.pipeline.requeueAll('failed')
    for (let i = 0; i < 20 && !s.conflicts.activeConflictDialog; i++) await settle()
    // The question shows the server file as the new session read it.
    expect(s.conflicts.activeConflictDialog).toMatchObject({
      fileName: 'up',
      destination: { size: 104_282, modified: 1_700_000_000 },
    })
    expect(s.conflicts.activeConflictDialog?.destinationUnread).toBeUndefined()
    s.conflicts.resolveConflict('overwrite')
    await requeue
    const sessionsOf = (cmd: string) =>
      fakeBridge.calls
        .filter((c) => c.cmd === cmd)
        .map((c) => [c.args.sessionId ?? c.args.destSessionId, c.args.srcSessionId ?? null])
    expect({
      upload: sessionsOf(sftpUpload.commandName),
      download: sessionsOf(sftpDownload.commandName),
      copy: sessionsOf(sftpTransferRemoteToRemote.commandName),
      crawl: sessionsOf(sftpCrawlRemotePaths.commandName),
    }).toEqual({
      upload: [
        [now, null],
        [now, null],
      ],
      download: [
        [now, null],
        [now, null],
      ],
      copy: [['s2', now]],
      crawl: [[now, null]],
    })
    const named = fakeBridge.calls.flatMap((c) => [c.args.sessionId, c.args.srcSessionId, c.args.destSessionId])
    expect([named.includes(now), named.includes(old)]).toEqual([true, false])
    expect(rows(s.queue.transfers).map((r) => r[1])).toEqual([
      'completed',
      'completed',
      'completed',
      'completed',
      'completed',
    ])
    expect(s.queue.transfers.some((r) => r.session_id === old || r.src_session_id === old)).toBe(false)
  })

  it('a retry makes a new row under a new id', async () => {
    const s = store()
    failing.set('/tmp/a', "Failed to open remote file '/r/a': no such file")
    await s.pipeline.startDownload('s1', file('/r/a'), '/tmp').catch(() => {})
    const old = s.queue.failedTransfers[0].transfer_id
    failing.clear()
    await s.pipeline.retryTransfer(s.queue.failedTransfers[0])
    expect(s.queue.transfers.map((r) => [r.status, r.transfer_id === old])).toEqual([['completed', false]])
  })

  it('a failed folder row goes again through the folder transfer to its original destination', async () => {
    const s = store()
    crawl = () => {
      throw "Failed to read remote directory '/r/tree': permission denied"
    }
    await s.pipeline.startBatchDownload('s1', [folder('/r/tree')], '/dl')
    expect(rows(s.queue.failedTransfers)).toEqual([
      ['tree', 'failed', "Failed to read remote directory '/r/tree': permission denied"],
    ])
    crawl = () => ({
      files: [{ remote_path: '/r/tree/x', local_path: '/dl/tree/x', file_name: 'x', size: 1 }],
      directories: [],
    })
    await s.pipeline.requeueAll('failed')
    expect(argsOf(sftpCrawlRemotePaths.commandName).map((a) => [a.paths, a.targetLocalDir])).toEqual([
      [['/r/tree'], '/dl'],
      [['/r/tree'], '/dl'],
    ])
    expect(rows(s.queue.transfers)).toEqual([['x', 'completed', null]])
  })

  it('"Stop and remove all" on a paused queue, then "Process Queue", sends nothing of the removed batch', async () => {
    const s = store()
    s.queue.pauseQueue()
    const batch = s.pipeline.startBatchUpload('s1', [file('/l/a'), file('/l/b')], '/r')
    await settle()
    await s.queue.stopAndRemoveAllQueued()
    await vi.advanceTimersByTimeAsync(400)
    s.queue.processQueue()
    await batch
    expect([sentTo(), s.queue.transfers]).toEqual([[], []])
    // New work after it runs once processing is on.
    await s.pipeline.startBatchUpload('s1', [file('/l/c')], '/r')
    expect(sentTo()).toEqual(['/r/c'])
  })

  it('requeued rows of a removed batch stay unsent after processing resumes', async () => {
    const s = store()
    failing.set('/r/a', 'Write error during upload: broken pipe')
    await s.pipeline.startUpload('s1', file('/l/a'), '/r').catch(() => {})
    failing.clear()
    s.queue.pauseQueue()
    const requeue = s.pipeline.requeueAll('failed')
    await settle()
    await s.queue.stopAndRemoveAllQueued()
    await vi.advanceTimersByTimeAsync(400)
    s.queue.processQueue()
    await requeue
    expect([argsOf(sftpUpload.commandName).length, s.queue.transfers.length]).toEqual([1, 0])
  })
})

describe('folder transfers', () => {
  const crawled = (name: string) => ({
    remote_path: `/r/tree/${name}`,
    local_path: `/dl/tree/${name}`,
    file_name: name,
    size: 3,
  })

  it('sends each reported file once, ignores other crawl ids, and creates the tree after the crawl', async () => {
    const s = store()
    crawl = ({ crawlId }) => {
      fakeBridge.emit('sftp:crawl:remote_batch', {
        crawl_id: crawlId,
        files: [crawled('a'), crawled('b')],
        total_files: 2,
        total_directories: 1,
      })
      fakeBridge.emit('sftp:crawl:remote_batch', {
        crawl_id: 'crawl-dl-other',
        files: [crawled('stranger')],
        total_files: 1,
        total_directories: 0,
      })
      return {
        files: [crawled('a'), crawled('b'), crawled('c')],
        directories: [{ remote_path: '/r/tree/empty', local_path: '/dl/tree/empty', dir_name: 'empty' }],
      }
    }
    await s.pipeline.startBatchDownload('s1', [file('/r/top.txt'), folder('/r/tree')], '/dl')
    expect(sentTo().sort()).toEqual(['/dl/top.txt', '/dl/tree/a', '/dl/tree/b', '/dl/tree/c'])
    expect(argsOf(sftpCrawlRemotePaths.commandName)).toEqual([
      expect.objectContaining({ sessionId: 's1', paths: ['/r/tree'], targetLocalDir: '/dl', ignorePatterns: [] }),
    ])
    expect(argsOf(sftpCrawlRemotePaths.commandName)[0].crawlId).toMatch(/^crawl-dl-/)
    expect(argsOf(sftpBatchCreateLocalDirs.commandName)).toEqual([{ paths: ['/dl/tree/empty'] }])
    expect(s.activeFolderDownload).toMatchObject({
      folderName: 'tree',
      totalFiles: 3,
      completedFiles: 4,
      isComplete: true,
      isScanning: false,
    })
    await vi.advanceTimersByTimeAsync(3200)
    expect(s.activeFolderDownload).toBeNull()
  })

  // "Skip All" on the first of 200 existing files: the card and the queue say that none was sent.
  it('a folder upload whose every file was skipped says 0 of 200 were sent, never complete', async () => {
    const s = store()
    const names = Array.from({ length: 200 }, (_, i) => `f${i}`)
    for (const n of names) existing.add(`/r/tree/${n}`)
    existing.add('/r/tree')
    crawl = () => ({
      files: names.map((n) => ({ local_path: `/l/tree/${n}`, remote_path: `/r/tree/${n}`, file_name: n, size: 1 })),
      directories: [],
    })
    const cards: string[] = []
    const stop = watch(
      () => s.activeFolderUpload && { ...s.activeFolderUpload },
      (r) => {
        if (r?.isComplete) cards.push(JSON.stringify(folderCardLines('upload', r)))
      },
      { flush: 'sync', deep: true },
    )
    const run = s.pipeline.startBatchUpload('s1', [folder('/l/tree')], '/r')
    for (let i = 0; i < 50 && !s.conflicts.activeConflictDialog; i++) await settle()
    s.conflicts.resolveConflict('skip-all')
    await run
    stop()
    expect(argsOf(sftpUpload.commandName)).toEqual([])
    expect(s.activeFolderUpload).toMatchObject({
      totalFiles: 200,
      completedFiles: 200,
      skippedFiles: 200,
      failedFiles: 0,
      isComplete: true,
    })
    const card = folderCardLines('upload', s.activeFolderUpload!)
    expect(card).toEqual({
      heading: 'Folder upload finished "tree"',
      second: '0 of 200 files uploaded • 200 skipped',
      colour: '#d97706',
    })
    expect(cards.every((c) => !c.includes('complete'))).toBe(true)
  })

  it('a remote-to-remote toast counts the files that did not arrive', async () => {
    const s = store()
    existing.add('/dst/b')
    failing.set('/dst/c', 'Write error')
    const run = s.pipeline.startBatchRemoteToRemoteTransfer(
      's1',
      's2',
      [file('/r/a'), file('/r/b'), file('/r/c')],
      '/dst',
    )
    for (let i = 0; i < 50 && !s.conflicts.activeConflictDialog; i++) await settle()
    s.conflicts.resolveConflict('skip')
    await run
    expect(s.transferToast).toMatchObject({
      message: 'Finished remote-to-remote transfer of 3 item(s) (1 skipped, 1 failed)',
      isError: true,
    })
  })

  it('files inside a new destination folder skip the check; a folder whose check fails counts as existing', async () => {
    const s = store()
    crawl = ({ paths }) => ({
      files: (paths as string[]).map((p) => ({
        local_path: `${p}/f`,
        remote_path: `/r${p.slice(2)}/f`,
        file_name: 'f',
        size: 1,
      })),
      directories: [],
    })
    fakeBridge.handle(sftpCheckConflict, ({ path }) => {
      if (path === '/r/unknown') throw "Session 's1' not found"
      return { exists: path === '/r/old', size: 0, modified: 0 }
    })
    await s.pipeline.startBatchUpload('s1', [folder('/l/new'), folder('/l/old'), folder('/l/unknown')], '/r')
    const checked = argsOf(sftpCheckConflict.commandName).map((a) => a.path)
    expect(checked).toEqual(['/r/new', '/r/old', '/r/unknown', '/r/old/f', '/r/unknown/f'])
  })

  // The question compares size and date: the local file's date comes from the upload crawl, or
  // from the check of the local destination of a download.
  it.each([
    ['upload', 'source'],
    ['download', 'destination'],
  ] as const)('the conflict question of a folder %s dates the local file', async (direction, localSide) => {
    const s = store()
    const up = direction === 'upload'
    crawl = () => ({
      files: [
        up
          ? { local_path: '/l/old/f', remote_path: '/r/old/f', file_name: 'f', size: 1, modified: 1_700_000_000 }
          : { remote_path: '/r/old/f', local_path: '/l/old/f', file_name: 'f', size: 1 },
      ],
      directories: [],
    })
    fakeBridge.handle(sftpCheckConflict, ({ path }) => ({
      exists: ['/r/old', '/l/old', '/r/old/f', '/l/old/f'].includes(String(path)),
      size: 2,
      modified: up ? 1_600_000_000 : 1_700_000_000,
    }))
    const batch = up
      ? s.pipeline.startBatchUpload('s1', [folder('/l/old')], '/r')
      : s.pipeline.startBatchDownload('s1', [folder('/r/old')], '/l')
    for (let i = 0; i < 20 && !s.conflicts.activeConflictDialog; i++) await settle()
    const asked = s.conflicts.activeConflictDialog
    s.conflicts.resolveConflict('skip')
    await batch
    expect(asked?.[localSide].modified).toBe(1_700_000_000)
    if (up) expect(asked?.destination.modified).toBe(1_600_000_000)
  })

  it('a failing crawl leaves one row per selected folder; a failing tree creation one more each', async () => {
    const s = store()
    crawl = () => {
      throw 'Local crawler failed: io'
    }
    await s.pipeline.startBatchUpload('s1', [folder('/l/a'), folder('/l/b')], '/r')
    expect(
      s.queue.failedTransfers.map((r) => [
        r.transfer_id.split('-').slice(0, 2).join('-'),
        r.file_name,
        r.is_dir,
        r.error,
      ]),
    ).toEqual([
      ['ul-err', 'b', true, 'Local crawler failed: io'],
      ['ul-err', 'a', true, 'Local crawler failed: io'],
    ])
    s.queue.clearAllTransfers()
    crawl = () => ({ files: [], directories: [{ local_path: '/l/a', remote_path: '/r/a', dir_name: 'a' }] })
    fakeBridge.handle(sftpBatchCreateRemoteDirs, () => {
      throw "Session 's1' not found"
    })
    await s.pipeline.startBatchUpload('s1', [folder('/l/a')], '/r')
    expect(s.queue.failedTransfers.map((r) => [r.transfer_id.split('-').slice(0, 3).join('-'), r.remote_path])).toEqual(
      [['ul-dir-err', '/r/a']],
    )
  })

  it.each([
    [
      'answers',
      () => ({ files: [], directories: [{ local_path: '/l/t', remote_path: '/r/t', dir_name: 't' }], ignored: [] }),
    ],
    [
      'stops',
      () => {
        throw 'Upload crawl cancelled by user'
      },
    ],
  ])(
    'a cancel-all during a crawl that then %s accepts no more files, creates no folders and drops the card',
    async (_, end) => {
      const s = store()
      hold = true
      crawl = async ({ crawlId }) => {
        fakeBridge.emit('sftp:crawl:local_batch', {
          crawl_id: crawlId,
          files: [1, 2, 3].map((i) => ({
            local_path: `/l/t/${i}`,
            remote_path: `/r/t/${i}`,
            file_name: String(i),
            size: 1,
          })),
          total_files: 3,
          total_directories: 1,
        })
        await new Promise((r) => setTimeout(r, 10))
        await s.stopActiveFolderUpload()
        fakeBridge.emit('sftp:crawl:local_batch', {
          crawl_id: crawlId,
          files: [{ local_path: '/l/t/4', remote_path: '/r/t/4', file_name: '4', size: 1 }],
          total_files: 4,
          total_directories: 1,
        })
        return end()
      }
      const batch = s.pipeline.startBatchUpload('s1', [folder('/l/t')], '/r')
      await vi.advanceTimersByTimeAsync(20)
      for (const h of held.values()) h.reject('Transfer cancelled by user')
      const report = await batch
      expect(report.cancelled).toBe(true)
      expect(sentTo().length).toBeLessThanOrEqual(3)
      expect(argsOf(sftpBatchCreateRemoteDirs.commandName)).toEqual([])
      expect(s.activeFolderUpload).toBeNull()
      expect(rows(s.queue.transfers).sort()).toEqual(['1', '2', '3'].map((n) => [n, 'failed', 'Cancelled by user']))
    },
  )

  describe('files sent ahead to the batch gate', () => {
    // Eight files of one folder, two places: two files move, the next ones wait at the gate.
    const names = ['1', '2', '3', '4', '5', '6', '7', '8']
    const paths = names.map((n) => `/r/t/${n}`)
    async function started() {
      const s = store()
      s.queue.maxSimultaneousTransfers = 2
      hold = true
      crawl = () => ({
        files: names.map((n) => ({ local_path: `/l/t/${n}`, remote_path: `/r/t/${n}`, file_name: n, size: 1 })),
        directories: [],
      })
      const batch = s.pipeline.startBatchUpload('s1', [folder('/l/t')], '/r')
      await vi.advanceTimersByTimeAsync(100)
      return { s, batch }
    }
    /** Lets the held files end, each once, until nothing more starts. */
    async function finishAll() {
      while (held.size) {
        for (const [id, h] of [...held]) {
          held.delete(id)
          h.resolve()
        }
        await settle()
      }
    }
    const statusOf = (s: ReturnType<typeof store>, path: string) =>
      s.queue.transfers.find((r) => r.remote_path === path)?.status

    it('only files the backend started are "transferring"; the rest wait queued at the gate', async () => {
      const { s, batch } = await started()
      expect(sentTo()).toEqual(paths.slice(0, 2))
      expect(fakeBridge.waitingAtGates().length).toBeGreaterThan(0)
      expect(paths.map((p) => statusOf(s, p))).toEqual([
        'transferring',
        'transferring',
        ...paths.slice(2).map(() => 'queued'),
      ])
      await finishAll()
      await batch
      expect(sentTo().sort()).toEqual(paths)
      expect(s.queue.completedTransfers.length).toBe(8)
    })

    it('a pause lets the moving files end, takes back what waits and starts nothing until processing resumes', async () => {
      const { s, batch } = await started()
      s.queue.pauseQueue()
      await settle()
      expect(fakeBridge.waitingAtGates()).toEqual([])
      for (const [id, h] of [...held]) {
        held.delete(id)
        h.resolve()
      }
      await vi.advanceTimersByTimeAsync(1000)
      expect(sentTo()).toEqual(paths.slice(0, 2))
      expect(paths.slice(2).map((p) => statusOf(s, p))).toEqual(paths.slice(2).map(() => 'queued'))
      s.queue.processQueue()
      await settle()
      await finishAll()
      await batch
      // Every file went once, in order, and ended once.
      expect(sentTo()).toEqual(paths)
      expect(s.queue.completedTransfers.map((r) => r.file_name).sort()).toEqual(names)
      expect(s.queue.failedTransfers).toEqual([])
    })

    it('files ready at once travel in one call, yet each row ends with its own file', async () => {
      const { s, batch } = await started()
      expect(argsOf(transferGateRun.commandName).length).toBeLessThan(names.length)
      const [first] = [...held.keys()]
      held.get(first)!.resolve()
      held.delete(first)
      await settle()
      expect(paths.slice(0, 2).map((p) => statusOf(s, p))).toEqual(['completed', 'transferring'])
      await finishAll()
      await batch
      expect(sentTo()).toEqual(paths)
    })

    it('a pause and a resume while files still move send each file once', async () => {
      const { s, batch } = await started()
      s.queue.pauseQueue()
      await settle()
      s.queue.processQueue()
      await settle()
      await finishAll()
      await batch
      expect(sentTo()).toEqual(paths)
      expect(s.queue.completedTransfers.length).toBe(8)
    })

    it('a file cancelled while it waits never starts; one cancelled while moving ends once, cancelled', async () => {
      const { s, batch } = await started()
      const rowOf = (path: string) => s.queue.transfers.find((r) => r.remote_path === path)!
      const waitingId = rowOf('/r/t/4').transfer_id
      const movingId = rowOf('/r/t/1').transfer_id
      expect(fakeBridge.waitingAtGates()).toContain(waitingId)
      await s.queue.cancelTransfer(waitingId)
      await s.queue.cancelTransfer(movingId)
      await settle()
      expect(fakeBridge.waitingAtGates()).not.toContain(waitingId)
      held.get(movingId)!.reject('Transfer cancelled by user')
      held.delete(movingId)
      await settle()
      await finishAll()
      await batch
      expect(sentTo()).not.toContain('/r/t/4')
      expect(sentTo().sort()).toEqual(paths.filter((p) => p !== '/r/t/4'))
      expect(rows(s.queue.failedTransfers).sort()).toEqual([
        ['1', 'failed', 'Cancelled by user'],
        ['4', 'failed', 'Cancelled by user'],
      ])
      expect(s.queue.completedTransfers.length).toBe(6)
    })

    it('a cancel-all takes back what waits: nothing more starts and every row ends cancelled once', async () => {
      const { s, batch } = await started()
      await s.queue.cancelAllTransfers()
      await settle()
      expect(fakeBridge.waitingAtGates()).toEqual([])
      for (const [id, h] of [...held]) {
        held.delete(id)
        h.reject('Transfer cancelled by user')
      }
      const report = await batch
      expect(report.cancelled).toBe(true)
      expect(sentTo()).toEqual(paths.slice(0, 2))
      expect(s.queue.activeTransfers).toEqual([])
      expect(rows(s.queue.transfers).sort()).toEqual(names.map((n) => [n, 'failed', 'Cancelled by user']))
    })
  })

  it('the ignore filter leaves out matching entries with a row and a toast, and passes its patterns to the crawl', async () => {
    const s = store()
    const { useSettingsStore } = await import('./settings')
    const settings = useSettingsStore()
    settings.enableTransferIgnoreFilter = true
    settings.transferIgnorePatterns = ['node_modules', '*.log']
    crawl = () => ({
      files: [],
      directories: [],
      ignored: [
        { local_path: '/l/p/.git', remote_path: '/r/p/.git', item_name: '.git', is_dir: true, matched_pattern: '.git' },
      ],
    })
    await s.pipeline.startBatchUpload('s1', [folder('/l/node_modules'), file('/l/x.log'), folder('/l/p')], '/r')
    expect(argsOf(sftpCrawlLocalPaths.commandName)[0]).toMatchObject({
      paths: ['/l/p'],
      ignorePatterns: ['node_modules', '*.log'],
    })
    expect(s.queue.failedTransfers.map((r) => [r.file_name, r.error, r.is_dir])).toEqual([
      ['.git', 'Ignored (filter rule: .git)', true],
      ['x.log', 'Ignored (filter rule: *.log)', false],
      ['node_modules', 'Ignored (filter rule: node_modules)', true],
    ])
    expect(s.transferToast?.message).toBe('Transfer filter: Ignored 1 folder (.git) in upload')
  })
})

describe('paste', () => {
  it.each([
    ['local', 'local', 'cut', sftpMoveLocalPaths.commandName, true],
    ['local', 'local', 'copy', sftpCopyLocalPaths.commandName, false],
    ['remote', 'remote', 'cut', sftpMoveRemotePaths.commandName, true],
    ['remote', 'remote', 'copy', sftpTransferRemoteToRemote.commandName, false],
    ['local', 'remote', 'copy', sftpUpload.commandName, false],
    ['remote', 'local', 'copy', sftpDownload.commandName, false],
  ] as const)('%s to %s in mode %s goes through %s (clipboard emptied: %s)', async (from, to, mode, cmd, emptied) => {
    const s = store()
    await s.listing.switchSession('s1', '/r')
    await s.listing.fetchLocalDir('/l')
    const entries = [file(from === 'local' ? '/l/src/a' : '/r/src/a')]
    if (mode === 'cut') s.files.cutToClipboard(from, entries)
    else s.files.copyToClipboard(from, entries)
    await s.files.pasteFromClipboard(to, to === 'local' ? '/l/dst' : '/r/dst')
    expect(fakeBridge.calls.some((c) => c.cmd === cmd)).toBe(true)
    expect(s.files.clipboard === null).toBe(emptied)
  })

  it('a cut of three files to another server, one existing and skipped: two deleted, one kept on the clipboard', async () => {
    const s = store()
    existing.add('/dst/b')
    s.files.cutToClipboard('remote', [file('/src/a'), file('/src/b'), file('/src/c')], 's1')
    const paste = s.files.pasteFromClipboard('remote', '/dst', 's2')
    for (let i = 0; i < 10 && !s.conflicts.activeConflictDialog; i++) await settle()
    s.conflicts.resolveConflict('skip')
    await paste
    expect(argsOf(sftpRemoveRemoteFile.commandName).map((a) => [a.sessionId, a.path])).toEqual([
      ['s1', '/src/a'],
      ['s1', '/src/c'],
    ])
    expect(s.files.clipboard).toMatchObject({ mode: 'cut', sessionId: 's1', files: [{ path: '/src/b' }] })
  })

  it.each([
    ['a file inside the folder failed', () => failing.set('/r/dst/tree/bad', 'Write error during upload: x'), []],
    ['all files arrived', () => {}, ['/l/tree']],
    [
      'the crawl failed',
      () =>
        (crawl = () => {
          throw 'Local crawler failed: io'
        }),
      [],
    ],
  ])('a cut folder upload where %s deletes %j', async (_, arrange, deleted) => {
    const s = store()
    crawl = () => ({
      files: ['ok', 'bad'].map((n) => ({
        local_path: `/l/tree/${n}`,
        remote_path: `/r/dst/tree/${n}`,
        file_name: n,
        size: 1,
      })),
      directories: [],
    })
    arrange()
    s.files.cutToClipboard('local', [folder('/l/tree')])
    await s.files.pasteFromClipboard('remote', '/r/dst', 's1')
    expect(argsOf(sftpRemoveLocal.commandName).map((a) => a.path)).toEqual(deleted)
  })

  it('a cancel-all during a cut paste deletes no source', async () => {
    const s = store()
    hold = true
    s.files.cutToClipboard('local', [file('/l/a'), file('/l/b')])
    const paste = s.files.pasteFromClipboard('remote', '/r', 's1')
    await settle()
    held.values().next().value!.resolve()
    await settle()
    await s.queue.cancelAllTransfers()
    for (const h of held.values()) h.reject('Transfer cancelled by user')
    await paste
    expect(argsOf(sftpRemoveLocal.commandName)).toEqual([])
    expect(s.files.clipboard?.files.length).toBe(2)
  })

  it('a row removed from the lists while the cut runs counts as not arrived', async () => {
    const s = store()
    hold = true
    s.files.cutToClipboard('local', [file('/l/a'), file('/l/b')])
    const paste = s.files.pasteFromClipboard('remote', '/r', 's1')
    await settle()
    const [first, second] = [...held.keys()]
    held.get(first)!.resolve()
    await settle()
    s.queue.clearCompletedTransfers()
    held.get(second)!.resolve()
    await paste
    expect(argsOf(sftpRemoveLocal.commandName).map((a) => a.path)).toEqual(['/l/b'])
    expect(s.files.clipboard?.files.map((f) => f.path)).toEqual(['/l/a'])
  })

  it('a calculation without a session fails with "No active session"', async () => {
    const s = store()
    await expect(s.files.calculateChecksum('remote', '/x', 'md5')).rejects.toThrow('No active session')
  })
})
