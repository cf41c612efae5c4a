// Everything a pane is given: the shared view (comparison, dotfiles, drop target, row looks), its
// own state (selection, sort, filter, history), its share of the split and its source.
import { computed, type CSSProperties } from 'vue'
import type { FileDragDrop } from '@/composables/useFileDragDrop'
import type { PaneId } from '@/composables/usePaneViewState'
import type { ViewEntry } from '@/composables/paneView'
import { useSettingsStore } from '@/stores/settings'
import { useSftpStore } from '@/stores/sftp'
import { useSshStore } from '@/stores/ssh'
import type { PaneName } from './browserRules'
import type { PaneController } from './paneController'
import { densityClasses as paneDensity, gitStatusOf, rowHighlightStyle } from './paneRows'
import type { useSplit } from './useSplit'

export function usePaneBindings(ctl: PaneController, drag: FileDragDrop, split: ReturnType<typeof useSplit>) {
  const store = useSftpStore()
  const ssh = useSshStore()
  const settings = useSettingsStore()
  const { view, comparison, leftId } = ctl
  const { panes, selectedFiles, visibleRows } = view

  function getRowStyle(isLeft: boolean, path: string, entry: ViewEntry): CSSProperties | undefined {
    const id = isLeft ? leftId.value : 'remote'
    const drop = drag.activeDropFolder.value
    const paneName: PaneName = isLeft ? 'local' : 'remote'
    const highlighted =
      panes[id].selection.value.paths.has(path) || (!!drop && drop.pane === paneName && drop.path === path)
    const compareStyle =
      id === 'leftRemote'
        ? undefined
        : (isLeft ? comparison.getLocalRowCompareStyle : comparison.getRemoteRowCompareStyle)(entry)
    return rowHighlightStyle({ highlighted, isLeft, compareStyle })
  }
  const getGitStatus = (isLocal: boolean, entry: ViewEntry) =>
    gitStatusOf(isLocal ? store.listing.localGitStatus : store.listing.remoteGitStatus, entry)
  const density = computed(() => paneDensity(settings.browserRowDensity))

  const shared = computed(() => ({
    isComparing: comparison.isComparing.value,
    hideIdenticalFiles: comparison.hideIdenticalFiles.value,
    comparisonResult: comparison.comparisonResult.value,
    showHiddenFiles: view.showHiddenFiles.value,
    activeDropFolder: drag.activeDropFolder.value,
    getRowStyle,
    getGitStatus,
    stacked: split.stacked.value,
    ...density.value,
  }))
  const paneState = (id: PaneId) => ({
    selectedPaths: panes[id].selection.value.paths,
    selectedFiles: selectedFiles[id].value,
    filteredFiles: visibleRows[id].value,
    sortBy: panes[id].sortBy.value,
    sortOrder: panes[id].sortOrder.value,
    showFilter: panes[id].showFilter.value,
    searchQuery: panes[id].searchQuery.value,
    canNavigateUp: view.canNavigateUp(id),
    canNavigateBack: view.canNavigateBack(id),
    canNavigateForward: view.canNavigateForward(id),
    parentPath: view.parentPath[id].value ?? null,
    isParentSelected: panes[id].selection.value.parentSelected,
  })
  function paneProps(id: PaneId) {
    const left = id !== 'remote'
    const share = split.shareOf(left)
    const common = {
      ...shared.value,
      ...paneState(id),
      style: split.stacked.value ? { height: `${share}%` } : undefined,
      active: view.activePane.value === (left ? 'local' : 'remote'),
      widthPercent: share,
      allowSwitchSource: left || ssh.sessions.length > 1,
    }
    const sessionId = ctl.sessionId()
    if (id === 'local')
      return {
        ...common,
        sessionId,
        currentPath: store.listing.localPath,
        localBookmarks: view.localBookmarks.value,
        currentSource: 'local',
      }
    const remote = { ...common, remoteBookmarks: view.remoteBookmarks.value }
    if (id === 'remote')
      return {
        ...remote,
        sessionId,
        currentPath: store.listing.remotePath,
        currentSource: sessionId ?? '',
        compareDisabled: view.leftIsRemote.value,
      }
    return {
      ...remote,
      isLeftPane: true,
      sessionId: view.leftSource.value,
      currentPath: view.leftRemotePath.value,
      currentSource: view.leftSource.value,
      isComparing: false,
      comparisonResult: null,
      compareDisabled: true,
      isLoading: view.leftRemoteLoading.value,
      remoteError: view.leftRemoteError.value,
      totalCount: view.leftRemoteFiles.value.length,
    }
  }
  return { paneProps }
}
