// Only the rows in view (plus an overscan above and below) are rendered once a folder is large;
// spacer heights keep the scroll height, and the row height is measured from a real row so that
// scrolling to a row lands exactly.
import { computed, nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'

export const VIRTUAL_THRESHOLD = 150
export const OVERSCAN = 30
const MIN_VIEWPORT = 420
const DEFAULT_HEADER_OFFSET = 28

export interface RowWindow {
  isVirtualized: boolean
  startIndex: number
  endIndex: number
  topSpacerHeight: number
  bottomSpacerHeight: number
}

const DENSITY_EXTRA: Record<string, number> = { compact: 4, relaxed: 12 }

export function estimateRowHeight(fontSize: number | null | undefined, density: string | null | undefined): number {
  const size = typeof fontSize === 'number' && Number.isFinite(fontSize) && fontSize > 0 ? fontSize : 12
  return Math.round(Math.max(16, size * 1.45)) + (DENSITY_EXTRA[density ?? ''] ?? 8)
}

export function computeRowWindow(
  count: number,
  scrollOffset: number,
  viewportHeight: number,
  rowHeight: number,
  threshold = VIRTUAL_THRESHOLD,
  overscan = OVERSCAN,
): RowWindow {
  if (count <= threshold || rowHeight <= 0) {
    return { isVirtualized: false, startIndex: 0, endIndex: count, topSpacerHeight: 0, bottomSpacerHeight: 0 }
  }
  const offset = Math.max(0, scrollOffset)
  const viewport = Math.max(MIN_VIEWPORT, viewportHeight)
  const first = Math.max(0, Math.floor(offset / rowHeight) - overscan)
  const span = Math.ceil(viewport / rowHeight) + overscan * 2
  const startIndex = Math.max(0, Math.min(first, count - 1))
  const endIndex = Math.min(count, startIndex + span)
  return {
    isVirtualized: true,
    startIndex,
    endIndex,
    topSpacerHeight: Math.round(startIndex * rowHeight),
    bottomSpacerHeight: Math.max(0, Math.round((count - endIndex) * rowHeight)),
  }
}

/** Where to scroll so that row `index` is in view; undefined when it already is (or cannot be). */
export function scrollOffsetForRow(
  index: number,
  count: number,
  scrollOffset: number,
  viewportHeight: number,
  rowHeight: number,
  headerOffset = 30,
): number | undefined {
  if (index < 0) return scrollOffset > 0 ? 0 : undefined
  if (count <= 0 || rowHeight <= 0) return undefined
  const row = Math.min(index, count - 1)
  const top = headerOffset + row * rowHeight
  const bottom = top + rowHeight
  const visible = Math.max(viewportHeight, rowHeight * 6)
  if (top < scrollOffset + headerOffset) return Math.max(0, Math.floor(top - headerOffset))
  if (bottom > scrollOffset + visible) return Math.max(0, Math.ceil(bottom - visible))
  return undefined
}

export interface VirtualRowsOptions<T> {
  items: Ref<readonly T[]>
  scrollContainerRef: Ref<HTMLElement | null>
  estimatedRowHeight: Ref<number>
  resetKey: Ref<unknown>
}

export function useVirtualRows<T>({ items, scrollContainerRef, estimatedRowHeight, resetKey }: VirtualRowsOptions<T>) {
  const scrollOffset = ref(0)
  const viewportHeight = ref(600)
  const measuredRowHeight = ref<number | null>(null)

  const rowHeight = computed(() => {
    const m = measuredRowHeight.value
    return m !== null && m >= 16 && m <= 120 ? m : estimatedRowHeight.value
  })
  const windowState = computed(() =>
    computeRowWindow(items.value.length, scrollOffset.value, viewportHeight.value, rowHeight.value),
  )
  const visibleRows = computed(() => {
    const { startIndex, endIndex } = windowState.value
    const out: { item: T; index: number }[] = []
    for (let i = startIndex; i < endIndex; i++) out.push({ item: items.value[i], index: i })
    return out
  })

  function measure() {
    const row = scrollContainerRef.value?.querySelector<HTMLElement>(
      '.file-row:not(#local-row-parent):not(#remote-row-parent)',
    )
    const height = row?.getBoundingClientRect().height ?? 0
    if (height > 0) measuredRowHeight.value = height
  }

  function takeViewport() {
    const h = scrollContainerRef.value?.clientHeight ?? 0
    if (h > 0) viewportHeight.value = h
  }

  function handleTableScroll() {
    const el = scrollContainerRef.value
    if (!el) return
    scrollOffset.value = el.scrollTop
    takeViewport()
    if (measuredRowHeight.value === null) measure()
  }

  function scrollToIndex(index: number) {
    const el = scrollContainerRef.value
    if (!el) return
    if (!windowState.value.isVirtualized) {
      if (index === -1) el.scrollTop = 0
      return
    }
    const header = el.querySelector<HTMLElement>('thead')
    const parent = el.querySelector<HTMLElement>('#local-row-parent, #remote-row-parent')
    const headerOffset =
      (header?.getBoundingClientRect().height || DEFAULT_HEADER_OFFSET) + (parent?.getBoundingClientRect().height ?? 0)
    const viewport = el.clientHeight || viewportHeight.value
    const target = scrollOffsetForRow(index, items.value.length, el.scrollTop, viewport, rowHeight.value, headerOffset)
    if (target === undefined) return
    el.scrollTop = target
    scrollOffset.value = target
  }

  watch(estimatedRowHeight, () => {
    measuredRowHeight.value = null
    void nextTick(measure)
  })
  watch(resetKey, () => {
    if (scrollContainerRef.value) scrollContainerRef.value.scrollTop = 0
    scrollOffset.value = 0
    void nextTick(measure)
  })
  watch(
    () => items.value.length,
    (count) => {
      if (count > VIRTUAL_THRESHOLD && measuredRowHeight.value === null) void nextTick(measure)
    },
  )

  let observer: ResizeObserver | null = null
  onMounted(() => {
    takeViewport()
    if (typeof ResizeObserver !== 'undefined' && scrollContainerRef.value) {
      observer = new ResizeObserver(takeViewport)
      observer.observe(scrollContainerRef.value)
    }
  })
  onBeforeUnmount(() => observer?.disconnect())

  return { windowState, visibleRows, rowHeight, handleTableScroll, scrollToIndex }
}
