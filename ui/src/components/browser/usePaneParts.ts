// The parts of a pane the browser window reaches (its root, the table, the path bar and the
// filter), and the half both panes share: the item count, the props and events of their rows.
import { computed, ref, watch, type Ref } from 'vue'
import { FILTER_EVENTS, sharedTableProps, sharedToolProps, TOOL_EVENTS, type PaneProps } from './paneProps'
import { forwardEvents, itemCountLabel } from './paneRows'
import type PaneFilterRow from './PaneFilterRow.vue'
import type PanePathRow from './PanePathRow.vue'
import type PaneTable from './PaneTable.vue'

export function usePaneParts(shownPath: Ref<string>) {
  const rootEl = ref<HTMLElement | null>(null)
  const table = ref<InstanceType<typeof PaneTable> | null>(null)
  const pathRow = ref<InstanceType<typeof PanePathRow> | null>(null)
  const filterRow = ref<InstanceType<typeof PaneFilterRow> | null>(null)
  // The path bar shows a copy the window may set ahead of the listing.
  const pathCopy = ref(shownPath.value)
  watch(shownPath, (p) => (pathCopy.value = p))

  const exposed = {
    rootEl,
    filterInputRef: computed(() => filterRow.value?.input ?? null),
    syncInputPath: (path: string) => (pathCopy.value = path),
    startEditPath: () => pathRow.value?.startEditing(),
    scrollToIndex: (index: number) => table.value?.scrollToIndex(index),
  }
  return { rootEl, table, pathRow, filterRow, pathCopy, exposed }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Emit = (event: any, ...args: any[]) => void

export interface PaneSideOptions {
  /** The number of entries the folder holds. */
  total: () => number
  /** The table's events the pane passes on. */
  tableEvents: readonly string[]
  /** Closes the pane's own menus before it navigates. */
  closeMenus: () => void
}

export function usePaneShared(props: PaneProps, emit: Emit, side: PaneSideOptions) {
  const selectedCount = computed(() => props.selectedFiles?.length ?? props.selectedPaths?.size ?? 0)
  const countLabel = computed(() =>
    itemCountLabel({
      selected: selectedCount.value,
      visible: props.filteredFiles.length,
      total: side.total(),
      narrowed: !!props.searchQuery?.trim() || (!!props.isComparing && !!props.hideIdenticalFiles),
    }),
  )
  function navigateTo(path: string) {
    side.closeMenus()
    emit('navigate-to', path)
  }
  return {
    selectedCount,
    countLabel,
    navigateTo,
    tableProps: computed(() => sharedTableProps(props)),
    toolProps: computed(() => sharedToolProps(props)),
    toolListeners: forwardEvents(emit, TOOL_EVENTS),
    filterListeners: forwardEvents(emit, FILTER_EVENTS),
    tableListeners: forwardEvents(emit, side.tableEvents, { 'clear-filter': () => emit('update:searchQuery', '') }),
    pathListeners: {
      'navigate-to': navigateTo,
      'copy-path': (path: string) => emit('copy-path', path),
      'toggle-bookmark': (path?: string) => emit('toggle-bookmark', path),
    },
  }
}
