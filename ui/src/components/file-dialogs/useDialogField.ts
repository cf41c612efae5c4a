// Puts the focus and a selection into a dialog's field right after it renders and once more 50 ms
// later (the opening click may still move the focus).
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

export function useDialogField(
  show: Ref<boolean>,
  field: Ref<HTMLInputElement | null>,
  range: () => [number, number] | 'all' = () => 'all',
  onOpen?: () => void,
) {
  let timer: ReturnType<typeof setTimeout> | undefined
  const apply = () => {
    const el = field.value
    if (!el) return
    el.focus()
    const r = range()
    if (r === 'all') el.select()
    else el.setSelectionRange(r[0], r[1])
  }
  watch(
    show,
    async (on) => {
      if (!on) return
      onOpen?.()
      await nextTick()
      apply()
      clearTimeout(timer)
      timer = setTimeout(apply, 50)
    },
    { immediate: true },
  )
  onBeforeUnmount(() => clearTimeout(timer))
}
