// The split between the two panes: its share (20 to 80 per cent, kept across restarts), dragging
// the divider, a double click back to 50/50, and stacking the panes when the area is narrow.
import { onBeforeUnmount, onMounted, ref } from 'vue'

export const SPLIT_KEY = 'quillora_left_pane_percent'
const STACK_BELOW_PX = 760

function readSplit(): number {
  const n = Number(localStorage.getItem(SPLIT_KEY) ?? '')
  return Number.isFinite(n) && n >= 20 && n <= 80 && localStorage.getItem(SPLIT_KEY) !== '' ? n : 50
}

function restorePage() {
  document.body.style.cursor = ''
  document.body.style.userSelect = ''
}

export function useSplit() {
  const splitPercent = ref(readSplit())
  const stacked = ref(false)
  const resizing = ref(false)
  const splitEl = ref<HTMLElement | null>(null)

  function startResize(e: MouseEvent) {
    if (e.button !== 0) return
    e.preventDefault()
    resizing.value = true
    document.body.style.cursor = stacked.value ? 'row-resize' : 'col-resize'
    document.body.style.userSelect = 'none'
    const move = (m: MouseEvent) => {
      const box = splitEl.value?.getBoundingClientRect()
      if (!box) return
      const ratio = stacked.value ? (m.clientY - box.top) / box.height : (m.clientX - box.left) / box.width
      splitPercent.value = Math.min(80, Math.max(20, Math.round(ratio * 1000) / 10))
    }
    const up = () => {
      window.removeEventListener('mousemove', move)
      window.removeEventListener('mouseup', up)
      resizing.value = false
      restorePage()
      localStorage.setItem(SPLIT_KEY, String(splitPercent.value))
    }
    window.addEventListener('mousemove', move)
    window.addEventListener('mouseup', up)
  }
  function resetSplit() {
    splitPercent.value = 50
    localStorage.setItem(SPLIT_KEY, '50')
  }
  /** A pane's share of the split: the left one's, or what is left for the right one. */
  const shareOf = (left: boolean) => (left ? splitPercent.value : 100 - splitPercent.value)

  let observer: ResizeObserver | null = null
  onMounted(() => {
    if (splitEl.value && typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(([entry]) => (stacked.value = entry.contentRect.width < STACK_BELOW_PX))
      observer.observe(splitEl.value)
    }
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    restorePage()
  })

  return { splitPercent, stacked, resizing, splitEl, startResize, resetSplit, shareOf }
}
