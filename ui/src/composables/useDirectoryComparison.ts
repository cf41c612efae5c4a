// The folder comparison's state: on/off, criteria, hiding identical entries, the result that
// follows every listing change, the two sync actions and the row styles.
import { computed, ref, watch, type CSSProperties, type MaybeRefOrGetter, toValue } from 'vue'
import { useSftpStore } from '@/stores/sftp'
import type { FileEntry } from './useBrowserListing'
import {
  compareListings,
  entriesToSync,
  rowCompareStyle,
  type CompareCriteria,
  type ComparisonResult,
} from './directoryComparison'

export interface DirectoryComparisonDeps {
  session: MaybeRefOrGetter<string | null | undefined>
  /** The left pane's source: "local" or a session id. */
  leftSource?: MaybeRefOrGetter<string>
  onBatchUpload: (entries: FileEntry[]) => unknown
  onBatchDownload: (entries: FileEntry[]) => unknown
}

export function useDirectoryComparison(deps: DirectoryComparisonDeps) {
  const store = useSftpStore()
  const isComparing = ref(false)
  const compareCriteria = ref<CompareCriteria>('size_and_time')
  const hideIdenticalFiles = ref(false)
  const leftIsLocal = () => (toValue(deps.leftSource) ?? 'local') === 'local'

  function toggleComparison() {
    if (!toValue(deps.session)) return
    if (!leftIsLocal()) {
      isComparing.value = false
      return
    }
    isComparing.value = !isComparing.value
  }
  watch(
    () => toValue(deps.leftSource),
    (source) => {
      if (source && source !== 'local') isComparing.value = false
    },
  )
  // The comparison ends when its session goes away.
  watch(
    () => toValue(deps.session),
    (session) => {
      if (!session) isComparing.value = false
    },
  )

  const comparisonResult = computed<ComparisonResult | null>(() => {
    if (!isComparing.value || !toValue(deps.session) || !leftIsLocal()) return null
    return compareListings(store.listing.localFiles, store.listing.remoteFiles, compareCriteria.value)
  })

  function syncLocalToRemote() {
    const result = comparisonResult.value
    if (!result || !toValue(deps.session)) return
    const entries = entriesToSync(store.listing.localFiles, result.localMap, 'upload')
    if (entries.length) return deps.onBatchUpload(entries)
  }

  function syncRemoteToLocal() {
    const result = comparisonResult.value
    if (!result || !toValue(deps.session)) return
    const entries = entriesToSync(store.listing.remoteFiles, result.remoteMap, 'download')
    if (entries.length) return deps.onBatchDownload(entries)
  }

  const styleOf =
    (side: 'local' | 'remote') =>
    (entry: { name: string }): CSSProperties | undefined => {
      const result = comparisonResult.value
      if (!isComparing.value || !result) return undefined
      const map = side === 'local' ? result.localMap : result.remoteMap
      return rowCompareStyle(map.get(entry.name), side, result.stats.totalDiffs)
    }

  return {
    isComparing,
    compareCriteria,
    hideIdenticalFiles,
    toggleComparison,
    comparisonResult,
    syncLocalToRemote,
    syncRemoteToLocal,
    getLocalRowCompareStyle: styleOf('local'),
    getRemoteRowCompareStyle: styleOf('remote'),
  }
}

export type DirectoryComparison = ReturnType<typeof useDirectoryComparison>
