// Under automation only: end-to-end tests open the editors and tool dialogs on their own, with the
// props the browser window would give, and read back what they emitted.
import { createApp, h, reactive, type App, type Component } from 'vue'
import type { Pinia } from 'pinia'

const TOOLS: Record<string, () => Promise<{ default: Component }>> = {
  editor: () => import('@/components/editors/FileEditorModal.vue'),
  quickLook: () => import('@/components/editors/QuickLookModal.vue'),
  search: () => import('@/components/tools/SftpSearchModal.vue'),
  permissions: () => import('@/components/tools/PermissionsModal.vue'),
  dirWatcher: () => import('@/components/tools/SftpDirWatcherModal.vue'),
  externalEditBar: () => import('@/components/tools/SftpExternalEditBar.vue'),
}
const EVENTS = [
  'close',
  'saved',
  'update:show',
  'open-editor',
  'prev',
  'next',
  'toast',
  'navigateTo',
  'openEditor',
  'updated',
]

interface QuickLookList {
  files?: { name: string; path: string; size?: number }[]
}

export function toolHarness(pinia: Pinia) {
  const open: Map<string, { app: App; host: HTMLElement; props: Record<string, unknown> & QuickLookList }> = new Map()
  const events: unknown[][] = []

  // The quick look steps through `files` the way the browser window steps through a pane.
  function step(props: Record<string, unknown> & QuickLookList, by: number) {
    const files = props.files
    if (!files?.length) return
    const at = Math.min(files.length - 1, Math.max(0, Number(props.currentIndex ?? 0) + by))
    Object.assign(props, { currentIndex: at, file: files[at] })
  }

  function close(slot = 'main') {
    const tool = open.get(slot)
    tool?.app.unmount()
    tool?.host.remove()
    open.delete(slot)
  }

  /** Shows one tool in `slot` (replacing what it held) with reactive props; events are recorded. */
  async function show(name: string, initial: Record<string, unknown>, slot = 'main') {
    close(slot)
    const component = (await TOOLS[name]()).default
    const props: Record<string, unknown> & QuickLookList = reactive({ ...initial })
    const handlers: Record<string, (...args: unknown[]) => void> = {}
    for (const event of EVENTS) {
      handlers[`on${event[0].toUpperCase()}${event.slice(1)}`] = (...args) => {
        events.push([slot, event, ...args])
        if (event === 'close' || event === 'update:show') props.show = false
        if (event === 'next') step(props, 1)
        if (event === 'prev') step(props, -1)
      }
    }
    const host = document.createElement('div')
    host.dataset.testid = `tool-${slot}`
    document.body.append(host)
    const app = createApp({ render: () => h(component, { ...props, files: undefined, ...handlers }) })
    app.use(pinia)
    app.mount(host)
    open.set(slot, { app, host, props })
  }

  return Object.freeze({
    open: show,
    close,
    set: (patch: Record<string, unknown>, slot = 'main') => void Object.assign(open.get(slot)?.props ?? {}, patch),
    events: () => events.map((e) => [...e]),
  })
}
