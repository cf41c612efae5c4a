// A selection with folders moves as one batch: the backend's crawl reports files in small batches
// while it walks, each becomes a queued job at once, up to ten of them move at a time meanwhile
// (with more sent ahead to the batch's gate in the backend), and the folder tree is created in one
// command after the crawl.
import { watch } from 'vue'
import { invoke, listen, type UnlistenFn } from '@/bridge'
import { useSettingsStore } from '@/stores/settings'
import { useSshStore } from '@/stores/ssh'
import { isFtpSession } from './shell'
import { errorText, parentFolder, toSlashes, trimTrailingSlashes } from '@/utils/paths'
import type { FileEntry } from './useBrowserListing'
import { skipsConflictCheck, type TransferBatch } from './useConflictResolver'
import { TransferPump } from './transferPump'
import { VIEW_FRAME_MS, workerCount } from './useTransferQueue'
import { makeEndedRow, makeRow, type TransferSpec } from './transferRows'
import type { FileOutcome, PipelineDeps, StartOptions } from './useTransferPipeline'
import { TransferGate } from './transferGate'

export interface FolderProgress {
  id: string
  folderName: string
  totalFiles: number
  totalFolders: number
  completedFiles: number
  isScanning: boolean
  isStopping: boolean
  isComplete: boolean
}

interface PumpJob {
  transferId: string
  file: FileEntry
  destination: string
  skipConflictCheck?: boolean
}

interface CrawlFile {
  local_path: string
  remote_path: string
  file_name: string
  size: number
  /** The local file's time, seconds since 1970: upload crawls only (the conflict question shows it). */
  modified?: number
}

interface CrawlDirectory {
  local_path: string
  remote_path: string
  dir_name: string
}

interface IgnoredItem {
  local_path: string
  remote_path: string
  item_name: string
  is_dir: boolean
  matched_pattern: string
}

interface CrawlBatch {
  crawl_id: string
  files: CrawlFile[]
  total_files: number
  total_directories: number
}

/** A folder a download crawl found but could not read: none of its files are in the plan. */
interface UnreadDirectory extends CrawlDirectory {
  error: string
}

interface CrawlAnswer {
  files?: CrawlFile[]
  directories?: CrawlDirectory[]
  ignored?: IgnoredItem[]
  unread_directories?: UnreadDirectory[]
}

/** The row error of a folder the crawl could not read. */
export const unreadFolderError = (reason: string) => `Folder not read: ${reason}`

/** What became of one row of a batch; `source` is the path on the side the file came from. */
export interface BatchRowOutcome {
  source: string
  outcome: FileOutcome | 'ignored'
}

export interface BatchReport {
  /** A cancel-all happened while the batch ran. */
  cancelled: boolean
  rows: Map<string, BatchRowOutcome>
}

export interface BatchOptions {
  /** Sending a row again: the ignore filter that set it aside no longer applies. */
  noIgnoreFilter?: boolean
}

export interface FolderTransferDeps extends PipelineDeps {
  makeId: (prefix: string) => string
  labelOf: (sessionId?: string | null) => string
  ensureTransferReady: () => void
  resolveLocalFolder: () => Promise<string>
  remoteTargetFolder: (sessionId: string, folder?: string) => string
  startDownload: (sessionId: string, entry: FileEntry, folder?: string, options?: StartOptions) => Promise<FileOutcome | undefined>
  startUpload: (sessionId: string, entry: FileEntry, folder?: string, options?: StartOptions) => Promise<FileOutcome | undefined>
  transferRemoteToRemote: (src: string, dest: string, entry: FileEntry, folder?: string, options?: StartOptions) => Promise<FileOutcome | undefined>
}

type Kind = 'download' | 'upload' | 'r2r'

const PREFIX: Record<Kind, string> = { download: 'dl', upload: 'ul', r2r: 'r2r' }
const LINGER_MS: Record<Kind, number> = { download: 3200, upload: 3200, r2r: 3500 }
const LABEL: Record<Kind, string> = { download: 'Download', upload: 'Upload', r2r: 'Remote-to-remote' }
const TREE_ERROR_LOG: Record<Kind, string> = {
  download: 'Local directory creation error:',
  upload: 'Background remote directory creation warning:',
  r2r: 'Remote destination directory creation warning:',
}

/** Joins a batch's target folder and a name; an empty written folder keeps a leading root. */
export function joinTarget(written: string, target: string, name: string, rooted: boolean): string {
  if (written === '') return rooted || target.startsWith('/') ? `/${name}` : name
  return `${written}/${name}`
}

/** True when `path` equals one of `folders` or lies below it ("/" or "\" after the folder). */
function insideAny(path: string, folders: readonly string[]): boolean {
  return folders.some((f) => path === f || path.startsWith(f + '/') || path.startsWith(f + '\\'))
}

const plural = (n: number, word: string) => `${n} ${word}${n > 1 ? 's' : ''}`

/**
 * Files each of a batch's places keeps sent ahead at its gate, so that the backend starts the next
 * file the moment one ends rather than a round trip through the page later. Small files end at
 * two or three thousand a second, and the page's thread is at times busy for tens of milliseconds
 * (a redraw, a burst of events, the crawl's reports at the start): the gate must hold that long's
 * worth of files, or it runs dry. It is refilled, in one call, when half of them are left.
 */
export const SENT_AHEAD_PER_PLACE = 256

export function useFolderTransfers(deps: FolderTransferDeps) {
  const { queue, resolver, listing } = deps
  const settings = useSettingsStore()
  const ssh = useSshStore()
  const isFtpSessionId = (id: string) => isFtpSession(ssh.sessions.find((e) => e.sessionId === id))

  /** The destinations that their parent folder's listing shows (each parent listed once); a listing
   * that fails counts all its destinations as existing. */
  async function existingInListings(sessionId: string, destinations: readonly string[]): Promise<Set<string>> {
    const found = new Set<string>()
    const parents = new Map<string, string[]>()
    for (const d of destinations) {
      const above = parentFolder(d)
      const parent = above === undefined ? '.' : above || '/'
      parents.set(parent, [...(parents.get(parent) ?? []), d])
    }
    for (const [parent, inside] of parents) {
      try {
        const [, entries] = await invoke<[string, { name: string }[]]>('sftp_list_remote', { sessionId, path: parent })
        const names = new Set(entries.map((e) => e.name))
        for (const d of inside) if (names.has(d.slice(d.lastIndexOf('/') + 1))) found.add(d)
      } catch (error) {
        console.error('Destination folder listing failed:', error)
        for (const d of inside) found.add(d)
      }
    }
    return found
  }

  interface Plan {
    kind: Kind
    session: string
    srcSession?: string
    entries: FileEntry[]
    target: string
    written: string
    options: BatchOptions
  }

  /** The row spec of an item of this batch, whatever its kind. */
  function specOf(plan: Plan, id: string, entry: { name: string; path: string; size?: number }, destination: string): TransferSpec {
    const size = entry.size ?? 0
    if (plan.kind === 'download') {
      return { id, name: entry.name, direction: 'download', size, localPath: destination, remotePath: entry.path, sessionId: plan.session, serverUrl: deps.labelOf(plan.session) }
    }
    const spec: TransferSpec = {
      id, name: entry.name, direction: 'upload', size, localPath: entry.path, remotePath: destination, sessionId: plan.session, serverUrl: deps.labelOf(plan.session),
    }
    if (plan.kind === 'r2r') spec.srcSessionId = plan.srcSession
    return spec
  }

  function crawlEntry(plan: Plan, file: CrawlFile): { entry: FileEntry; key: string; destination: string } {
    if (plan.kind === 'upload') {
      return {
        entry: { name: file.file_name, path: file.local_path, is_dir: false, is_symlink: false, size: file.size, modified: file.modified ?? 0 },
        key: file.local_path || file.remote_path,
        destination: file.remote_path,
      }
    }
    return {
      entry: { name: file.file_name, path: file.remote_path, is_dir: false, is_symlink: false, size: file.size, modified: 0, permissions: 420 },
      key: file.remote_path || file.local_path,
      destination: file.local_path,
    }
  }

  function sendJob(plan: Plan, job: PumpJob, batch: TransferBatch, gate: TransferGate): Promise<FileOutcome | undefined> {
    const options: StartOptions = {
      skipRefresh: true, preEnqueuedTransferId: job.transferId, skipConflictCheck: job.skipConflictCheck, batch, gate,
    }
    if (plan.kind === 'download') return deps.startDownload(plan.session, job.file, undefined, { ...options, exactLocalPath: job.destination })
    if (plan.kind === 'upload') return deps.startUpload(plan.session, job.file, undefined, { ...options, exactRemotePath: job.destination })
    return deps.transferRemoteToRemote(plan.srcSession!, plan.session, job.file, undefined, { ...options, exactDestPath: job.destination })
  }

  const recordOf = (kind: Kind) => (kind === 'download' ? deps.activeFolderDownload : deps.activeFolderUpload)

  async function runBatch(plan: Plan): Promise<BatchReport> {
    const { kind } = plan
    deps.ensureTransferReady()
    const batch = resolver.createBatch()
    const cancelled = () => resolver.isBatchCancelled(batch)
    const report: BatchReport = { cancelled: false, rows: new Map() }
    const note = (id: string, source: string, outcome: BatchRowOutcome['outcome']) => report.rows.set(id, { source, outcome })

    const pump = new TransferPump<PumpJob>({
      onEnqueue: (job) => queue.scheduleNewTransfersFlush(makeRow(specOf(plan, job.transferId, job.file, job.destination), 'queued')),
      onFinishScanning: queue.flushNewTransfersNow,
    })
    const push = (file: FileEntry, destination: string, skipConflictCheck?: boolean) => {
      const job: PumpJob = { transferId: deps.makeId(PREFIX[kind]), file, destination, skipConflictCheck }
      note(job.transferId, file.path, 'failed')
      pump.push(job)
    }

    // The ignore filter on the selection itself.
    const filterOn = settings.enableTransferIgnoreFilter && !plan.options.noIgnoreFilter
    const kept: FileEntry[] = []
    const leftOut: FileEntry[] = []
    for (const entry of plan.entries) {
      if (filterOn && settings.isPatternIgnored(entry.name)) leftOut.push(entry)
      else kept.push(entry)
    }
    for (const entry of leftOut) {
      const pattern = settings.getMatchedIgnorePattern(entry.name) ?? entry.name
      const id = deps.makeId(`ign-${PREFIX[kind]}`)
      const size = entry.is_dir ? 0 : entry.size ?? 0
      queue.addFailedRow(makeEndedRow(specOf(plan, id, { ...entry, size }, joinTarget(plan.written, plan.target, entry.name, kind === 'r2r')), `Ignored (filter rule: ${pattern})`, entry.is_dir))
      note(id, entry.path, 'ignored')
    }
    if (leftOut.length) {
      const more = leftOut.length > 1
      deps.triggerTransferToast(`Transfer filter: Ignored ${plural(leftOut.length, 'item')} (${leftOut[0].name}${more ? '…' : ''})`)
    }

    const files = kept.filter((e) => !e.is_dir)
    const folders = kept.filter((e) => e.is_dir)
    for (const entry of files) push(entry, joinTarget(plan.written, plan.target, entry.name, kind === 'r2r'))

    const record = recordOf(kind)
    let recordId: string | null = null
    if (folders.length) {
      recordId = `folder-${PREFIX[kind]}-${Date.now()}`
      record.value = {
        id: recordId,
        folderName: folders.length > 1 ? `${folders[0].name} (+${folders.length - 1} folders)` : folders[0].name,
        totalFiles: 0,
        totalFolders: folders.length,
        completedFiles: 0,
        isScanning: true,
        isStopping: false,
        isComplete: false,
      }
    }
    const mine = () => (recordId !== null && record.value?.id === recordId ? record.value : null)
    // The card's count of sent files follows at the queue's view pace, not at every file.
    let completedFiles = 0
    let countTimer: ReturnType<typeof setTimeout> | null = null
    const showCompleted = () => {
      if (countTimer !== null) clearTimeout(countTimer)
      countTimer = null
      const r = mine()
      if (r) r.completedFiles = completedFiles
    }

    const errorRows = (prefix: string, error: string) => {
      for (const folder of folders) {
        const id = deps.makeId(`${PREFIX[kind]}-${prefix}`)
        queue.addFailedRow(makeEndedRow(specOf(plan, id, { ...folder, size: 0 }, joinTarget(plan.written, plan.target, folder.name, kind === 'r2r')), error, true))
        note(id, folder.path, 'failed')
      }
    }

    // Folders whose files the crawl could not list: the batch cannot end whole.
    let unreadFolders = 0

    async function scan(): Promise<void> {
      const remoteCheck = kind !== 'download'
      const destinations = folders.map((folder) => joinTarget(plan.written, plan.target, folder.name, kind === 'r2r'))
      const newFolders: string[] = []
      // An FTP server answers the conflict check through a file size, which a folder never has:
      // there the folders the destination's listing shows are the existing ones.
      const ftpFolders = remoteCheck && isFtpSessionId(plan.session) ? await existingInListings(plan.session, destinations) : null
      for (const destination of destinations) {
        try {
          if (ftpFolders) {
            if (!ftpFolders.has(destination)) newFolders.push(destination)
            continue
          }
          const info = await invoke<{ exists: boolean }>('sftp_check_conflict', {
            sessionId: remoteCheck ? plan.session : null, path: destination, isRemote: remoteCheck,
          })
          if (!info?.exists) newFolders.push(destination)
        } catch (error) {
          // Unknown counts as existing: its files are then checked one by one.
          console.error(`${LABEL[kind]} new-folder check failed:`, error)
        }
      }
      const crawlId = deps.makeId(`crawl-${PREFIX[kind]}`)
      const accepted = new Set<string>()
      const accept = (file: CrawlFile) => {
        if (cancelled()) return false
        const { entry, key, destination } = crawlEntry(plan, file)
        if (accepted.has(key)) return true
        accepted.add(key)
        push(entry, destination, skipsConflictCheck(insideAny(destination, newFolders), resolver.conflictPolicy.value, batch.override))
        return true
      }
      const event = kind === 'upload' ? 'sftp:crawl:local_batch' : 'sftp:crawl:remote_batch'
      let unlisten: UnlistenFn | undefined
      try {
        unlisten = await listen<CrawlBatch>(event, ({ payload }) => {
          if (!payload || payload.crawl_id !== crawlId) return
          for (const file of payload.files ?? []) if (!accept(file)) break
          const r = mine()
          if (r) {
            r.totalFiles = Math.max(r.totalFiles, payload.total_files ?? 0, accepted.size)
            r.totalFolders = Math.max(r.totalFolders, payload.total_directories ?? 0, kind === 'upload' ? folders.length : 0)
          }
          queue.flushNewTransfersNow()
        })
        const patterns = settings.enableTransferIgnoreFilter && !plan.options.noIgnoreFilter ? [...settings.transferIgnorePatterns] : []
        const paths = folders.map((f) => f.path)
        const answer = await (kind === 'upload'
          ? invoke<CrawlAnswer | CrawlFile[]>('sftp_crawl_local_paths', { paths, targetRemoteDir: plan.target, ignorePatterns: patterns, crawlId })
          : invoke<CrawlAnswer | CrawlFile[]>('sftp_crawl_remote_paths', {
            sessionId: kind === 'r2r' ? plan.srcSession : plan.session, paths, targetLocalDir: plan.target, ignorePatterns: patterns, crawlId,
          }))
        const result: CrawlAnswer = Array.isArray(answer) ? { files: answer } : answer ?? {}
        const crawled = result.files ?? []
        const directories = result.directories ?? []
        const ignored = result.ignored ?? []
        const unread = result.unread_directories ?? []
        for (const file of crawled) if (!accept(file)) break
        for (const folder of unread) {
          const id = deps.makeId(`${PREFIX[kind]}-unread`)
          const spec = specOf(plan, id, { name: folder.dir_name, path: folder.remote_path, size: 0 }, folder.local_path)
          queue.addFailedRow(makeEndedRow(spec, unreadFolderError(folder.error), true))
          note(id, folder.remote_path, 'failed')
        }
        unreadFolders = unread.length
        if (unread.length) {
          deps.triggerTransferToast(`${plural(unread.length, 'folder')} could not be read (${unread[0].dir_name}${unread.length > 1 ? '…' : ''}); see Failed / Skipped`)
        }
        const r = mine()
        if (r) {
          r.totalFiles = Math.max(crawled.length, accepted.size)
          r.isScanning = false
          r.totalFolders = Math.max(r.totalFolders, directories.length, folders.length)
        }
        if (kind === 'upload' && ignored.length) {
          let shown = 0
          for (const item of ignored) {
            if (cancelled()) break
            const id = deps.makeId('ign-ul')
            const spec = specOf(plan, id, { name: item.item_name, path: item.local_path, size: 0 }, item.remote_path)
            queue.addFailedRow(makeEndedRow(spec, `Ignored (filter rule: ${item.matched_pattern})`, item.is_dir))
            note(id, item.local_path, 'ignored')
            shown++
          }
          const dirs = ignored.filter((i) => i.is_dir)
          if (shown) {
            deps.triggerTransferToast(dirs.length
              ? `Transfer filter: Ignored ${plural(dirs.length, 'folder')} (${dirs[0].item_name}${dirs.length > 1 ? '…' : ''}) in upload`
              : `Transfer filter: Ignored ${ignored.length} item(s) matching ignore rules`)
          }
        }
        if (directories.length && !cancelled()) {
          try {
            if (kind === 'download') {
              await invoke('sftp_batch_create_local_dirs', { paths: directories.map((d) => d.local_path) })
            } else {
              await invoke('sftp_batch_create_remote_dirs', {
                sessionId: plan.session, paths: directories.map((d) => (kind === 'upload' ? d.remote_path : d.local_path)),
              })
            }
          } catch (error) {
            console.error(TREE_ERROR_LOG[kind], error)
            errorRows('dir-err', errorText(error))
          }
        }
      } catch (error) {
        console.error(`${LABEL[kind]} crawl failed:`, error)
        // A crawl a cancel-all stopped did not fail: its folders show no error row.
        if (!cancelled()) errorRows('err', errorText(error))
        const r = mine()
        if (r) {
          r.totalFiles = 0
          r.isScanning = false
        }
      } finally {
        unlisten?.()
      }
    }

    // The batch's files wait at its gate in the backend; what waits there is taken back when the
    // queue pauses, at a cancel-all, and for a file cancelled on its own.
    const width = workerCount(queue.maxSimultaneousTransfers.value)
    const gate = new TransferGate(deps.makeId('gate'), width, (width * SENT_AHEAD_PER_PLACE) / 2)
    const withdraw = (transferIds?: string[]) => gate.withdraw(transferIds)
    try {
      await gate.attach(queue.startTransferItem)
    } catch (error) {
      console.error(`Failed to attach ${LABEL[kind]} gate listeners:`, error)
    }
    const stopPauseWatch = watch(queue.isQueueProcessing, (processing) => processing || withdraw(), { flush: 'sync' })
    const stopCancelWatch = queue.onTransferCancelled((id) => pump.seen.has(id) && withdraw([id]))

    const stop = () => {
      pump.drain()
      pump.notify()
      withdraw()
    }
    queue.activeWorkersNotifiers.add(stop)
    const scanning = (folders.length ? scan() : Promise.resolve())
      .catch((error) => console.error(`${LABEL[kind]} scan error:`, error))
      .finally(() => pump.finishScanning())
    const working = pump.runWorkers(gate.width * (1 + SENT_AHEAD_PER_PLACE), async (job) => {
      const outcome = await sendJob(plan, job, batch, gate)
      note(job.transferId, job.file.path, outcome ?? 'failed')
      completedFiles++
      if (countTimer === null && recordId !== null) countTimer = setTimeout(showCompleted, VIEW_FRAME_MS)
    }, {
      shouldStop: () => queue.isCancellingAll.value || cancelled(),
      beforeTask: queue.waitIfQueuePaused,
      onTaskError: (_job, error) => console.error(`${LABEL[kind]} worker error:`, error),
    })
    await Promise.all([scanning, working])
    stopPauseWatch()
    stopCancelWatch()
    gate.detach()
    showCompleted()

    queue.flushNewTransfersNow()
    queue.activeWorkersNotifiers.delete(stop)
    report.cancelled = cancelled()
    const r = mine()
    if (r) {
      if (!r.isStopping && !report.cancelled && !queue.isCancellingAll.value && unreadFolders === 0) {
        r.isComplete = true
        setTimeout(() => {
          if (record.value?.id === recordId && record.value.isComplete) record.value = null
        }, LINGER_MS[kind])
      } else {
        record.value = null
      }
    }
    return report
  }

  async function startBatchDownload(sessionId: string, entries: FileEntry[], localFolder?: string, options: BatchOptions = {}): Promise<BatchReport> {
    const target = localFolder || (await deps.resolveLocalFolder())
    const report = await runBatch({
      kind: 'download', session: sessionId, entries, target, written: trimTrailingSlashes(toSlashes(target)), options,
    })
    const shown = listing.localPath.value
    if (shown) {
      listing.invalidateLocalCache(target)
      listing.invalidateLocalCache(shown)
      await listing.fetchLocalDir(shown, { force: true })
    }
    return report
  }

  async function startBatchUpload(sessionId: string, entries: FileEntry[], remoteFolder?: string, options: BatchOptions = {}): Promise<BatchReport> {
    const target = remoteFolder || listing.remotePath.value
    const report = await runBatch({ kind: 'upload', session: sessionId, entries, target, written: trimTrailingSlashes(target), options })
    const session = listing.currentSessionId.value
    const shown = listing.remotePath.value
    if (session && shown) {
      listing.invalidateRemoteCache(session, target)
      listing.invalidateRemoteCache(session, shown)
      await listing.fetchRemoteDir(session, shown, { force: true })
    }
    return report
  }

  async function startBatchRemoteToRemoteTransfer(
    srcSessionId: string, destSessionId: string, entries: FileEntry[], destFolder?: string, options: BatchOptions = {},
  ): Promise<BatchReport> {
    if (!entries.length) return { cancelled: false, rows: new Map() }
    const target = deps.remoteTargetFolder(destSessionId, destFolder)
    const report = await runBatch({ kind: 'r2r', session: destSessionId, srcSession: srcSessionId, entries, target, written: target, options })
    listing.invalidateRemoteCache(destSessionId, target || '/')
    await listing.fetchRemoteDir(destSessionId, target || '/', { force: true })
    deps.triggerTransferToast(`Finished remote-to-remote transfer of ${entries.length} item(s)`)
    return report
  }

  return { startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer }
}
