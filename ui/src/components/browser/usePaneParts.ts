// The parts of a pane the browser window reaches: its root, the table, the path bar and the filter.
import { computed, ref, watch, type Ref } from 'vue'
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
