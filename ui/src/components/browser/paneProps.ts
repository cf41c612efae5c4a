// The properties both panes take from the browser window.
import type { CSSProperties } from 'vue'
import type { ComparisonResult } from '@/composables/directoryComparison'
import type { ViewEntry } from '@/composables/paneView'
import type { DropTarget } from './PaneTable.vue'

export interface PaneProps {
  active?: boolean
  widthPercent?: number
  sessionId?: string | null
  isComparing?: boolean
  hideIdenticalFiles?: boolean
  comparisonResult?: ComparisonResult | null
  showHiddenFiles?: boolean
  selectedPaths?: ReadonlySet<string>
  selectedFiles?: readonly ViewEntry[]
  filteredFiles: readonly ViewEntry[]
  sortBy?: string
  sortOrder?: 'asc' | 'desc'
  showFilter?: boolean
  searchQuery?: string
  activeDropFolder?: DropTarget | null
  canNavigateUp?: boolean
  canNavigateBack?: boolean
  canNavigateForward?: boolean
  parentPath?: string | null
  isParentSelected?: boolean
  rowPaddingClass?: string
  cellPaddingClass?: string
  currentPath?: string
  getRowStyle?: (isLeft: boolean, path: string, entry: ViewEntry) => CSSProperties | undefined
  getGitStatus?: (isLocal: boolean, entry: ViewEntry) => string | undefined
  allowSwitchSource?: boolean
  currentSource?: string
  stacked?: boolean
}

export const PANE_DEFAULTS = {
  active: false,
  widthPercent: 50,
  sessionId: null,
  isComparing: false,
  hideIdenticalFiles: false,
  comparisonResult: null,
  showHiddenFiles: false,
  sortBy: 'name',
  sortOrder: 'asc' as const,
  showFilter: false,
  searchQuery: '',
  activeDropFolder: null,
  canNavigateUp: false,
  canNavigateBack: false,
  canNavigateForward: false,
  parentPath: null,
  isParentSelected: false,
  rowPaddingClass: 'pane-first-cell--normal',
  cellPaddingClass: 'pane-cell--normal',
  currentPath: '',
  allowSwitchSource: false,
  currentSource: 'local',
  stacked: false,
}

/** What both panes hand their table unchanged. */
export function sharedTableProps(p: PaneProps) {
  return {
    entries: p.filteredFiles,
    canNavigateUp: p.canNavigateUp,
    isParentSelected: p.isParentSelected,
    activeDropFolder: p.activeDropFolder,
    searchQuery: p.searchQuery,
    isComparing: p.isComparing,
    hideIdenticalFiles: p.hideIdenticalFiles,
    comparisonResult: p.comparisonResult,
    sortBy: p.sortBy,
    sortOrder: p.sortOrder,
    rowPaddingClass: p.rowPaddingClass,
    cellPaddingClass: p.cellPaddingClass,
    getRowStyle: p.getRowStyle,
    getGitStatus: p.getGitStatus,
  }
}

/** What both panes hand their tool row unchanged. */
export function sharedToolProps(p: PaneProps) {
  return {
    hasSession: !!p.sessionId,
    isComparing: p.isComparing ?? false,
    showFilter: p.showFilter ?? false,
    showHiddenFiles: p.showHiddenFiles ?? false,
    canNavigateBack: p.canNavigateBack ?? false,
    canNavigateForward: p.canNavigateForward ?? false,
    canNavigateUp: p.canNavigateUp ?? false,
  }
}

/** The events of the tool row and the filter row, passed on as the pane's own. */
export const TOOL_EVENTS = [
  'toggle-comparison',
  'toggle-filter',
  'navigate-back',
  'navigate-forward',
  'navigate-up',
  'refresh',
  'update:showHiddenFiles',
  'new-file',
  'new-folder',
] as const
export const FILTER_EVENTS = ['update:searchQuery', 'update:showFilter', 'filter-esc', 'focus-first-item'] as const
