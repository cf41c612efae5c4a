// A selection with folders moves as one batch: the backend's crawl reports files in small batches
// while it walks, each becomes a queued job at once, up to ten of them move at a time meanwhile
// (with more sent ahead to the batch's gate in the backend), and the folder tree is created in one
// command after the crawl.
import { watch } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'
import {
  sftpBatchCreateLocalDirs,
  sftpBatchCreateRemoteDirs,
  sftpCheckConflict,
  sftpCrawlLocalPaths,
  sftpCrawlRemotePaths,
  sftpListRemote,
} from '@/bridge/commands'
import { useSettingsStore } from '@/stores/settings'
import { useSshStore } from '@/stores/ssh'
import { isFtpSession } from './shell'
import { errorText, parentFolder, toSlashes, trimTrailingSlashes } from '@/utils/paths'
import type { FileEntry } from './useBrowserListing'
import { skipsConflictCheck, type TransferBatch } from './useConflictResolver'
import { TransferPump } from './transferPump'
import { VIEW_FRAME_MS, workerCount } from './useTransferQueue'
import { makeEndedRow, makeRow, type TransferSpec } from './transferRows'
import { TransferGate } from './transferGate'
import type {
  BatchOptions,
  BatchReport,
  BatchRowOutcome,
  FileOutcome,
  FileStarters,
  FolderStarters,
  PipelineDeps,
  StartOptions,
  TransferHelpers,
} from './transferTypes'

interface PumpJob {
  transferId: string
  file: FileEntry
  destination: string
  skipConflictCheck?: boolean
  /** It goes into a folder the batch makes: nothing is there yet. */
  targetIsNew?: boolean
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

/** The batches send their files one by one through the single-file starters. */
export type FolderTransferDeps = PipelineDeps & TransferHelpers & FileStarters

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

/** The files of a batch that did not arrive, as "3 skipped, 1 failed"; empty when all did. */
export function notSentSummary(report: BatchReport): string {
  if (report.cancelled) return 'cancelled'
  const count = { skipped: 0, ignored: 0, failed: 0 }
  for (const { outcome } of report.rows.values()) {
    if (outcome === 'skipped' || outcome === 'ignored' || outcome === 'failed') count[outcome]++
  }
  return Object.entries(count)
    .filter(([, n]) => n > 0)
    .map(([word, n]) => `${n} ${word}`)
    .join(', ')
}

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
        const [, entries] = await sftpListRemote<[string, { name: string }[]]>({ sessionId, path: parent })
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
  function specOf(
    plan: Plan,
    id: string,
    entry: { name: string; path: string; size?: number },
    destination: string,
  ): TransferSpec {
    const size = entry.size ?? 0
    if (plan.kind === 'download') {
      return {
        id,
        name: entry.name,
        direction: 'download',
        size,
        localPath: destination,
        remotePath: entry.path,
        sessionId: plan.session,
        serverUrl: deps.labelOf(plan.session),
      }
    }
    const spec: TransferSpec = {
      id,
      name: entry.name,
      direction: 'upload',
      size,
      localPath: entry.path,
      remotePath: destination,
      sessionId: plan.session,
      serverUrl: deps.labelOf(plan.session),
    }
    if (plan.kind === 'r2r') spec.srcSessionId = plan.srcSession
    return spec
  }

  function crawlEntry(plan: Plan, file: CrawlFile): { entry: FileEntry; key: string; destination: string } {
    if (plan.kind === 'upload') {
      return {
        entry: {
          name: file.file_name,
          path: file.local_path,
          is_dir: false,
          is_symlink: false,
          size: file.size,
          modified: file.modified ?? 0,
        },
        key: file.local_path || file.remote_path,
        destination: file.remote_path,
      }
    }
    return {
      entry: {
        name: file.file_name,
        path: file.remote_path,
        is_dir: false,
        is_symlink: false,
        size: file.size,
        modified: 0,
        permissions: 420,
      },
      key: file.remote_path || file.local_path,
      destination: file.local_path,
    }
  }

  function sendJob(
    plan: Plan,
    job: PumpJob,
    batch: TransferBatch,
    gate: TransferGate,
  ): Promise<FileOutcome | undefined> {
    const options: StartOptions = {
      skipRefresh: true,
      preEnqueuedTransferId: job.transferId,
      skipConflictCheck: job.skipConflictCheck,
      targetIsNew: job.targetIsNew,
      batch,
      gate,
    }
    if (plan.kind === 'download')
      return deps.startDownload(plan.session, job.file, undefined, { ...options, exactLocalPath: job.destination })
    if (plan.kind === 'upload')
      return deps.startUpload(plan.session, job.file, undefined, { ...options, exactRemotePath: job.destination })
    return deps.transferRemoteToRemote(plan.srcSession!, plan.session, job.file, undefined, {
      ...options,
      exactDestPath: job.destination,
    })
  }

  const recordOf = (kind: Kind) => (kind === 'download' ? deps.activeFolderDownload : deps.activeFolderUpload)

  /** One batch while it runs: its plan, its conflict batch, its report and the queue of its files. */
  interface BatchRun {
    plan: Plan
    batch: TransferBatch
    report: BatchReport
    pump: TransferPump<PumpJob>
    cancelled: () => boolean
    note: (id: string, source: string, outcome: BatchRowOutcome['outcome']) => void
    /** Queues one file (its row shows at the queue's next flush). */
    push: (file: FileEntry, destination: string, skipConflictCheck?: boolean, targetIsNew?: boolean) => void
    /** Where an item of the selection goes. */
    destinationOf: (name: string) => string
    /** Folders whose files the crawl could not list: the batch cannot end whole. */
    unreadFolders: number
  }

  function beginRun(plan: Plan): BatchRun {
    deps.ensureTransferReady()
    const batch = resolver.createBatch()
    const report: BatchReport = { cancelled: false, rows: new Map() }
    const note = (id: string, source: string, outcome: BatchRowOutcome['outcome']) =>
      report.rows.set(id, { source, outcome })
    const pump = new TransferPump<PumpJob>({
      onEnqueue: (job) =>
        queue.scheduleNewTransfersFlush(makeRow(specOf(plan, job.transferId, job.file, job.destination), 'queued')),
      onFinishScanning: queue.flushNewTransfersNow,
    })
    const push = (file: FileEntry, destination: string, skipConflictCheck?: boolean, targetIsNew?: boolean) => {
      const job: PumpJob = {
        transferId: deps.makeId(PREFIX[plan.kind]),
        file,
        destination,
        skipConflictCheck,
        targetIsNew,
      }
      note(job.transferId, file.path, 'failed')
      pump.push(job)
    }
    const destinationOf = (name: string) => joinTarget(plan.written, plan.target, name, plan.kind === 'r2r')
    return {
      plan,
      batch,
      report,
      pump,
      cancelled: () => resolver.isBatchCancelled(batch),
      note,
      push,
      destinationOf,
      unreadFolders: 0,
    }
  }

  const filterOn = (plan: Plan) => settings.enableTransferIgnoreFilter && !plan.options.noIgnoreFilter

  /** The ignore filter on the selection itself: what it sets aside ends at once as an ignored row. */
  function setAsideIgnored(run: BatchRun): FileEntry[] {
    const { plan } = run
    const on = filterOn(plan)
    const kept: FileEntry[] = []
    const leftOut: FileEntry[] = []
    for (const entry of plan.entries) {
      if (on && settings.isPatternIgnored(entry.name)) leftOut.push(entry)
      else kept.push(entry)
    }
    for (const entry of leftOut) {
      const pattern = settings.getMatchedIgnorePattern(entry.name) ?? entry.name
      const id = deps.makeId(`ign-${PREFIX[plan.kind]}`)
      const size = entry.is_dir ? 0 : (entry.size ?? 0)
      queue.addFailedRow(
        makeEndedRow(
          specOf(plan, id, { ...entry, size }, run.destinationOf(entry.name)),
          `Ignored (filter rule: ${pattern})`,
          entry.is_dir,
        ),
      )
      run.note(id, entry.path, 'ignored')
    }
    if (leftOut.length) {
      const more = leftOut.length > 1
      deps.triggerTransferToast(
        `Transfer filter: Ignored ${plural(leftOut.length, 'item')} (${leftOut[0].name}${more ? '…' : ''})`,
      )
    }
    return kept
  }

  /** The folder card of a batch with folders; its count of sent files follows at the queue's view pace. */
  function openCard(kind: Kind, folders: readonly FileEntry[]) {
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
        skippedFiles: 0,
        failedFiles: 0,
        isScanning: true,
        isStopping: false,
        isComplete: false,
      }
    }
    const mine = () => (recordId !== null && record.value?.id === recordId ? record.value : null)
    const ended = { completedFiles: 0, skippedFiles: 0, failedFiles: 0 }
    let countTimer: ReturnType<typeof setTimeout> | null = null
    const showCompleted = () => {
      if (countTimer !== null) clearTimeout(countTimer)
      countTimer = null
      const r = mine()
      if (r) Object.assign(r, ended)
    }
    /** A file ended: sent and skipped ones count as done, skipped and failed ones on their own too. */
    const noteEnded = (outcome: FileOutcome) => {
      if (outcome === 'completed' || outcome === 'skipped') ended.completedFiles++
      if (outcome === 'skipped') ended.skippedFiles++
      if (outcome === 'failed') ended.failedFiles++
      if (countTimer === null && recordId !== null) countTimer = setTimeout(showCompleted, VIEW_FRAME_MS)
    }
    /** A whole batch says so for a moment; any other end takes the card away. */
    const close = (whole: boolean) => {
      const r = mine()
      if (!r) return
      if (!r.isStopping && whole) {
        r.isComplete = true
        setTimeout(() => {
          if (record.value?.id === recordId && record.value.isComplete) record.value = null
        }, LINGER_MS[kind])
      } else {
        record.value = null
      }
    }
    return { mine, showCompleted, noteEnded, close }
  }
  type FolderCard = ReturnType<typeof openCard>

  /** One failed row per selected folder, with the reason. */
  function folderErrorRows(run: BatchRun, folders: readonly FileEntry[], prefix: string, error: string) {
    for (const folder of folders) {
      const id = deps.makeId(`${PREFIX[run.plan.kind]}-${prefix}`)
      queue.addFailedRow(
        makeEndedRow(specOf(run.plan, id, { ...folder, size: 0 }, run.destinationOf(folder.name)), error, true),
      )
      run.note(id, folder.path, 'failed')
    }
  }

  /** The destination folders that do not exist yet: their files need no conflict check. */
  async function newDestinationFolders(run: BatchRun, folders: readonly FileEntry[]): Promise<string[]> {
    const { plan } = run
    const remoteCheck = plan.kind !== 'download'
    const destinations = folders.map((folder) => run.destinationOf(folder.name))
    const newFolders: string[] = []
    // An FTP server answers the conflict check through a file size, which a folder never has:
    // there the folders the destination's listing shows are the existing ones.
    const ftpFolders =
      remoteCheck && isFtpSessionId(plan.session) ? await existingInListings(plan.session, destinations) : null
    for (const destination of destinations) {
      try {
        if (ftpFolders) {
          if (!ftpFolders.has(destination)) newFolders.push(destination)
          continue
        }
        const info = await sftpCheckConflict({
          sessionId: remoteCheck ? plan.session : null,
          path: destination,
          isRemote: remoteCheck,
        })
        if (!info?.exists) newFolders.push(destination)
      } catch (error) {
        // Unknown counts as existing: its files are then checked one by one.
        console.error(`${LABEL[plan.kind]} new-folder check failed:`, error)
      }
    }
    return newFolders
  }

  /** The folders the crawl could not read, each as a failed row. */
  function showUnreadFolders(run: BatchRun, unread: readonly UnreadDirectory[]) {
    for (const folder of unread) {
      const id = deps.makeId(`${PREFIX[run.plan.kind]}-unread`)
      const spec = specOf(run.plan, id, { name: folder.dir_name, path: folder.remote_path, size: 0 }, folder.local_path)
      queue.addFailedRow(makeEndedRow(spec, unreadFolderError(folder.error), true))
      run.note(id, folder.remote_path, 'failed')
    }
    if (unread.length) {
      deps.triggerTransferToast(
        `${plural(unread.length, 'folder')} could not be read (${unread[0].dir_name}${unread.length > 1 ? '…' : ''}); see Failed / Skipped`,
      )
    }
    run.unreadFolders = unread.length
  }

  /** What an upload crawl's ignore filter set aside, each as an ignored row. */
  function showCrawlIgnored(run: BatchRun, ignored: readonly IgnoredItem[]) {
    let shown = 0
    for (const item of ignored) {
      if (run.cancelled()) break
      const id = deps.makeId('ign-ul')
      const spec = specOf(run.plan, id, { name: item.item_name, path: item.local_path, size: 0 }, item.remote_path)
      queue.addFailedRow(makeEndedRow(spec, `Ignored (filter rule: ${item.matched_pattern})`, item.is_dir))
      run.note(id, item.local_path, 'ignored')
      shown++
    }
    const dirs = ignored.filter((i) => i.is_dir)
    if (shown) {
      deps.triggerTransferToast(
        dirs.length
          ? `Transfer filter: Ignored ${plural(dirs.length, 'folder')} (${dirs[0].item_name}${dirs.length > 1 ? '…' : ''}) in upload`
          : `Transfer filter: Ignored ${ignored.length} item(s) matching ignore rules`,
      )
    }
  }

  /** The destination's folder tree, in one command after the crawl. */
  async function createTree(run: BatchRun, folders: readonly FileEntry[], directories: readonly CrawlDirectory[]) {
    const { plan } = run
    try {
      if (plan.kind === 'download') {
        await sftpBatchCreateLocalDirs({ paths: directories.map((d) => d.local_path) })
      } else {
        await sftpBatchCreateRemoteDirs({
          sessionId: plan.session,
          paths: directories.map((d) => (plan.kind === 'upload' ? d.remote_path : d.local_path)),
        })
      }
    } catch (error) {
      console.error(TREE_ERROR_LOG[plan.kind], error)
      folderErrorRows(run, folders, 'dir-err', errorText(error))
    }
  }

  /** The crawl of the selected folders: each file it reports is queued at once, its batches as
   * they come and its answer's files at the end. */
  async function crawlFolders(run: BatchRun, folders: readonly FileEntry[], card: FolderCard): Promise<void> {
    const { plan } = run
    const { kind } = plan
    const newFolders = await newDestinationFolders(run, folders)
    const crawlId = deps.makeId(`crawl-${PREFIX[kind]}`)
    const accepted = new Set<string>()
    const accept = (file: CrawlFile) => {
      if (run.cancelled()) return false
      const { entry, key, destination } = crawlEntry(plan, file)
      if (accepted.has(key)) return true
      accepted.add(key)
      const inNewFolder = insideAny(destination, newFolders)
      run.push(
        entry,
        destination,
        skipsConflictCheck(inNewFolder, resolver.conflictPolicy.value, run.batch.override),
        inNewFolder,
      )
      return true
    }
    const event = kind === 'upload' ? 'sftp:crawl:local_batch' : 'sftp:crawl:remote_batch'
    let unlisten: UnlistenFn | undefined
    try {
      unlisten = await listen<CrawlBatch>(event, ({ payload }) => {
        if (!payload || payload.crawl_id !== crawlId) return
        for (const file of payload.files ?? []) if (!accept(file)) break
        const r = card.mine()
        if (r) {
          r.totalFiles = Math.max(r.totalFiles, payload.total_files ?? 0, accepted.size)
          r.totalFolders = Math.max(
            r.totalFolders,
            payload.total_directories ?? 0,
            kind === 'upload' ? folders.length : 0,
          )
        }
        queue.flushNewTransfersNow()
      })
      const patterns = filterOn(plan) ? [...settings.transferIgnorePatterns] : []
      const paths = folders.map((f) => f.path)
      const answer = await (kind === 'upload'
        ? sftpCrawlLocalPaths<CrawlAnswer | CrawlFile[]>({
            paths,
            targetRemoteDir: plan.target,
            ignorePatterns: patterns,
            crawlId,
          })
        : sftpCrawlRemotePaths<CrawlAnswer | CrawlFile[]>({
            sessionId: kind === 'r2r' ? plan.srcSession! : plan.session,
            paths,
            targetLocalDir: plan.target,
            ignorePatterns: patterns,
            crawlId,
          }))
      const result: CrawlAnswer = Array.isArray(answer) ? { files: answer } : (answer ?? {})
      const crawled = result.files ?? []
      const directories = result.directories ?? []
      for (const file of crawled) if (!accept(file)) break
      showUnreadFolders(run, result.unread_directories ?? [])
      const r = card.mine()
      if (r) {
        r.totalFiles = Math.max(crawled.length, accepted.size)
        r.isScanning = false
        r.totalFolders = Math.max(r.totalFolders, directories.length, folders.length)
      }
      const ignored = result.ignored ?? []
      if (kind === 'upload' && ignored.length) showCrawlIgnored(run, ignored)
      if (directories.length && !run.cancelled()) await createTree(run, folders, directories)
    } catch (error) {
      console.error(`${LABEL[kind]} crawl failed:`, error)
      // A crawl a cancel-all stopped did not fail: its folders show no error row.
      if (!run.cancelled()) folderErrorRows(run, folders, 'err', errorText(error))
      const r = card.mine()
      if (r) {
        r.totalFiles = 0
        r.isScanning = false
      }
    } finally {
      unlisten?.()
    }
  }

  /**
   * The batch's gate in the backend, where its files wait; what waits there is taken back when
   * the queue pauses, at a cancel-all, and for a file cancelled on its own. `close` ends all that.
   */
  async function openGate(run: BatchRun) {
    const { kind } = run.plan
    const width = workerCount(queue.maxSimultaneousTransfers.value)
    const gate = new TransferGate(deps.makeId('gate'), width, (width * SENT_AHEAD_PER_PLACE) / 2)
    const withdraw = (transferIds?: string[]) => gate.withdraw(transferIds)
    try {
      await gate.attach(queue.startTransferItem)
    } catch (error) {
      console.error(`Failed to attach ${LABEL[kind]} gate listeners:`, error)
    }
    const stopPauseWatch = watch(queue.isQueueProcessing, (processing) => processing || withdraw(), { flush: 'sync' })
    const stopCancelWatch = queue.onTransferCancelled((id) => run.pump.seen.has(id) && withdraw([id]))
    const stop = () => {
      run.pump.drain()
      run.pump.notify()
      withdraw()
    }
    queue.activeWorkersNotifiers.add(stop)
    const stopWatching = () => {
      stopPauseWatch()
      stopCancelWatch()
      gate.detach()
    }
    return { gate, stopWatching, stopNotifier: () => queue.activeWorkersNotifiers.delete(stop) }
  }

  /** The workers that send the queued files through the gate until the crawl is over and none are left. */
  function sendFiles(run: BatchRun, gate: TransferGate, card: FolderCard): Promise<void> {
    const { kind } = run.plan
    return run.pump.runWorkers(
      gate.width * (1 + SENT_AHEAD_PER_PLACE),
      async (job) => {
        let outcome: FileOutcome = 'failed'
        try {
          outcome = (await sendJob(run.plan, job, run.batch, gate)) ?? 'failed'
        } finally {
          run.note(job.transferId, job.file.path, outcome)
          card.noteEnded(outcome)
        }
      },
      {
        shouldStop: () => queue.isCancellingAll.value || run.cancelled(),
        beforeTask: queue.waitIfQueuePaused,
        onTaskError: (_job, error) => console.error(`${LABEL[kind]} worker error:`, error),
      },
    )
  }

  async function runBatch(plan: Plan): Promise<BatchReport> {
    const run = beginRun(plan)
    const kept = setAsideIgnored(run)
    const folders = kept.filter((e) => e.is_dir)
    for (const entry of kept) if (!entry.is_dir) run.push(entry, run.destinationOf(entry.name))
    const card = openCard(plan.kind, folders)

    const { gate, stopWatching, stopNotifier } = await openGate(run)
    const scanning = (folders.length ? crawlFolders(run, folders, card) : Promise.resolve())
      .catch((error) => console.error(`${LABEL[plan.kind]} scan error:`, error))
      .finally(() => run.pump.finishScanning())
    await Promise.all([scanning, sendFiles(run, gate, card)])
    stopWatching()
    card.showCompleted()

    queue.flushNewTransfersNow()
    stopNotifier()
    run.report.cancelled = run.cancelled()
    card.close(!run.report.cancelled && !queue.isCancellingAll.value && run.unreadFolders === 0)
    return run.report
  }

  async function startBatchDownload(
    sessionId: string,
    entries: FileEntry[],
    localFolder?: string,
    options: BatchOptions = {},
  ): Promise<BatchReport> {
    const target = localFolder || (await deps.resolveLocalFolder())
    const report = await runBatch({
      kind: 'download',
      session: sessionId,
      entries,
      target,
      written: trimTrailingSlashes(toSlashes(target)),
      options,
    })
    const shown = listing.localPath.value
    if (shown) {
      listing.invalidateLocalCache(target)
      listing.invalidateLocalCache(shown)
      await listing.fetchLocalDir(shown, { force: true })
    }
    return report
  }

  async function startBatchUpload(
    sessionId: string,
    entries: FileEntry[],
    remoteFolder?: string,
    options: BatchOptions = {},
  ): Promise<BatchReport> {
    const target = remoteFolder || listing.remotePath.value
    const report = await runBatch({
      kind: 'upload',
      session: sessionId,
      entries,
      target,
      written: trimTrailingSlashes(target),
      options,
    })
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
    srcSessionId: string,
    destSessionId: string,
    entries: FileEntry[],
    destFolder?: string,
    options: BatchOptions = {},
  ): Promise<BatchReport> {
    if (!entries.length) return { cancelled: false, rows: new Map() }
    const target = deps.remoteTargetFolder(destSessionId, destFolder)
    const report = await runBatch({
      kind: 'r2r',
      session: destSessionId,
      srcSession: srcSessionId,
      entries,
      target,
      written: target,
      options,
    })
    listing.invalidateRemoteCache(destSessionId, target || '/')
    await listing.fetchRemoteDir(destSessionId, target || '/', { force: true })
    const notSent = notSentSummary(report)
    deps.triggerTransferToast(
      `Finished remote-to-remote transfer of ${entries.length} item(s)${notSent ? ` (${notSent})` : ''}`,
      notSent.includes('failed'),
    )
    return report
  }

  const starters: FolderStarters = { startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer }
  return starters
}
