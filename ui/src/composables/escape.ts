// The one Escape rule of every dialog: while it shows, a capture-phase key listener on the window
// takes Escape before anything else sees it.
import { onBeforeUnmount, watch, type Ref } from 'vue'

export function useEscape(shown: Ref<boolean>, onEscape: () => void): void {
  const handler = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return
    e.preventDefault()
    e.stopPropagation()
    onEscape()
  }
  const stop = () => window.removeEventListener('keydown', handler, true)
  watch(shown, (on) => (on ? window.addEventListener('keydown', handler, true) : stop()), { immediate: true })
  onBeforeUnmount(stop)
}

/** Enter confirms a question that has no field of its own to take it, as the named dialogs' fields do. */
export function useEnter(shown: Ref<boolean>, onEnter: () => void): void {
  const handler = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || e.isComposing) return
    e.preventDefault()
    e.stopPropagation()
    onEnter()
  }
  const stop = () => window.removeEventListener('keydown', handler, true)
  watch(shown, (on) => (on ? window.addEventListener('keydown', handler, true) : stop()), { immediate: true })
  onBeforeUnmount(stop)
}

/** Focuses and selects a field after the next render and again 30 ms and 100 ms later. */
export function focusSoon(field: () => HTMLInputElement | HTMLElement | null | undefined, delays = [0, 30, 100]): void {
  const apply = () => {
    const el = field()
    if (!el) return
    el.focus()
    if (el instanceof HTMLInputElement) el.select()
  }
  for (const ms of delays) setTimeout(apply, ms)
}
