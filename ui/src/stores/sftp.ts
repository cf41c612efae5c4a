// The file browser's one store: pane listings, the transfer queue, conflict questions, the
// transfer pipeline and the file operations, wired together, plus the transfer toast, the two
// folder-progress cards and synchronised browsing.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { listen } from '@/bridge'
import { useBrowserListing } from '@/composables/useBrowserListing'
import { useConflictResolver } from '@/composables/useConflictResolver'
import { useFileOperations } from '@/composables/useFileOperations'
import { useTransferQueue } from '@/composables/useTransferQueue'
import { useTransfers } from '@/composables/useTransfers'
import type { FolderProgress } from '@/composables/transferTypes'

export interface TransferToast {
  message: string
  isError: boolean
  timestamp: number
}

interface CrawlProgress {
  scan_type: 'upload' | 'download'
  files: number
  directories: number
}

export const useSftpStore = defineStore('sftp', () => {
  const transferToast = shallowRef<TransferToast | null>(null)
  const activeFolderUpload = ref<FolderProgress | null>(null)
  const activeFolderDownload = ref<FolderProgress | null>(null)
  const isSynchronizedBrowsing = ref(false)

  const listing = useBrowserListing()
  // The resolver reads the queue's generation, and the queue's cancel-all answers the resolver's
  // open question: each is handed the other through a function.
  const queue = useTransferQueue({
    clearFolderProgress: () => {
      activeFolderUpload.value = null
      activeFolderDownload.value = null
    },
    onCancelAll: () => conflicts.skipCancelledQuestion(),
  })
  const conflicts = useConflictResolver({ generation: queue.cancelGeneration })

  function triggerTransferToast(message: string, isError = false) {
    transferToast.value = { message, isError, timestamp: Date.now() }
  }

  const pipeline = useTransfers({
    queue,
    resolver: conflicts,
    listing,
    activeFolderUpload,
    activeFolderDownload,
    triggerTransferToast,
  })
  const files = useFileOperations({
    listing,
    startBatchDownload: pipeline.startBatchDownload,
    startBatchUpload: pipeline.startBatchUpload,
    startBatchRemoteToRemoteTransfer: pipeline.startBatchRemoteToRemoteTransfer,
    isCancellingAll: queue.isCancellingAll,
    onRowsRemoved: queue.onRowsRemoved,
  })

  async function stopFolder(record: typeof activeFolderUpload) {
    if (!record.value) return
    record.value.isStopping = true
    await queue.cancelAllTransfers()
    record.value = null
  }
  const stopActiveFolderUpload = () => stopFolder(activeFolderUpload)
  const stopActiveFolderDownload = () => stopFolder(activeFolderDownload)
  const toggleSynchronizedBrowsing = () => (isSynchronizedBrowsing.value = !isSynchronizedBrowsing.value)

  // Counts only grow; a remote-to-remote copy crawls as "download" and grows by its batches only.
  function followCrawlProgress(progress: CrawlProgress) {
    const record =
      progress.scan_type === 'upload'
        ? activeFolderUpload
        : progress.scan_type === 'download'
          ? activeFolderDownload
          : null
    const r = record?.value
    if (!r || !r.isScanning) return
    r.totalFiles = Math.max(r.totalFiles, progress.files ?? 0)
    r.totalFolders = Math.max(r.totalFolders, progress.directories ?? 0)
  }
  if (typeof window !== 'undefined') {
    listen<CrawlProgress>('sftp:crawl:progress', (e) => followCrawlProgress(e.payload)).catch((error) =>
      console.error('Failed to attach crawl progress listener:', error),
    )
  }

  // Each part as its composable made it (store.queue.transfers, store.listing.fetchRemoteDir): the
  // store is reactive, so the refs inside a part read and write as plain values, as at the top.
  return {
    listing,
    queue,
    conflicts,
    pipeline,
    files,
    transferToast,
    triggerTransferToast,
    activeFolderUpload,
    stopActiveFolderUpload,
    activeFolderDownload,
    stopActiveFolderDownload,
    isSynchronizedBrowsing,
    toggleSynchronizedBrowsing,
  }
})
