import {
  getSystemFonts,
  sftpGetPathsMetadata,
  sftpReadFileText,
  sftpReadLocalFileText,
  sftpStartExternalEdit,
  sftpWriteFileText,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { useSettingsStore } from '@/stores/settings'
import { undo } from '@codemirror/commands'
import { findLanguage, getCM, Vim } from './codemirror'
import FileEditorModal from './FileEditorModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
let served: Record<string, string> = {}

// happy-dom reports a selection change while the editor is still drawing, where a browser reports
// it later; the editor (rightly) refuses a nested update.
const addListener = document.addEventListener.bind(document)
document.addEventListener = ((
  type: string,
  fn: EventListenerOrEventListenerObject,
  opts?: boolean | AddEventListenerOptions,
) => {
  const later =
    type === 'selectionchange' && typeof fn === 'function'
      ? (e: Event) => queueMicrotask(() => fn.call(document, e))
      : fn
  return addListener(type, later, opts)
}) as typeof document.addEventListener
window.confirm = () => true

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  fakeBridge.reset()
  document.body.innerHTML = ''
  served = { '/srv/app.conf': 'listen 80;\n' }
  fakeBridge.handle(getSystemFonts, () => [])
  fakeBridge.handle(sftpReadFileText, ({ path }) => {
    if (!((path as string) in served)) throw `Failed to open remote file '${path}'`
    return served[path as string]
  })
  fakeBridge.handle(sftpWriteFileText, ({ path, content }) => void (served[path as string] = content as string))
})
afterEach(() => vi.restoreAllMocks())

type Editor = { save: () => Promise<boolean>; editorView: () => import('@codemirror/view').EditorView | null }

async function openEditor(props: Record<string, unknown> = {}, vim = false) {
  useSettingsStore().editorVimMode = vim
  const w = mount(FileEditorModal, {
    props: { show: true, sessionId: 's1', target: 'remote', filePath: '/srv/app.conf', fileName: 'app.conf', ...props },
    attachTo: document.body,
  })
  await flushPromises()
  await flushPromises()
  const view = () => (w.vm as unknown as Editor).editorView()!
  const type = (from: number, to: number, insert: string) => view().dispatch({ changes: { from, to, insert } })
  return { w, view, type, api: w.vm as unknown as Editor }
}

describe('file editor', () => {
  it('loads the text, follows dirty as the text leaves and returns to the baseline, and saves to the server', async () => {
    const { w, view, type } = await openEditor()
    expect(view().state.doc.toString()).toBe('listen 80;\n')
    expect(w.find('[data-testid="fe-save"]').attributes('disabled')).toBeDefined()
    type(7, 9, '81')
    await flushPromises()
    expect(w.find('[data-testid="fe-dirty"]').exists()).toBe(true)
    type(7, 9, '80')
    await flushPromises()
    expect(w.find('[data-testid="fe-dirty"]').exists()).toBe(false)
    type(0, 0, '# new\n')
    await flushPromises()
    await w.find('[data-testid="fe-save"]').trigger('click')
    await flushPromises()
    expect(served['/srv/app.conf']).toBe('# new\nlisten 80;\n')
    expect([
      w.find('[data-testid="fe-dirty"]').exists(),
      w.find('[data-testid="fe-saved"]').text(),
      w.emitted('saved')?.length,
    ]).toEqual([false, '✓ Saved successfully', 1])
  })

  it("reload shows the server's text, and undo never brings back the text from before", async () => {
    const { w, view, type } = await openEditor()
    type(0, 0, 'local edit ')
    served['/srv/app.conf'] = 'changed on the server\n'
    await w.find('[data-testid="fe-reload"]').trigger('click')
    await flushPromises()
    await flushPromises()
    expect(view().state.doc.toString()).toBe('changed on the server\n')
    expect(undo(view())).toBe(false)
    expect([view().state.doc.toString(), w.find('[data-testid="fe-dirty"]').exists()]).toEqual([
      'changed on the server\n',
      false,
    ])
  })

  it('keeps CRLF line ends when it saves', async () => {
    served['/srv/win.txt'] = 'a\r\nb\r\n'
    const { type, api } = await openEditor({ filePath: '/srv/win.txt', fileName: 'win.txt' })
    type(0, 1, 'A')
    expect(await api.save()).toBe(true)
    expect(served['/srv/win.txt']).toBe('A\r\nb\r\n')
  })

  it('asks before it writes U+FFFD over a binary payload, and writes nothing on "no"', async () => {
    served['/srv/enc.php'] = 'ok \uFFFD\uFFFD end'
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValue(true)
    const { w, api } = await openEditor({ filePath: '/srv/enc.php', fileName: 'enc.php' })
    expect(w.find('[data-testid="fe-binary"]').exists()).toBe(true)
    expect(await api.save()).toBe(false)
    expect(argsOf(sftpWriteFileText.commandName)).toEqual([])
    expect(await api.save()).toBe(true)
    expect(await api.save()).toBe(true)
    expect(confirm).toHaveBeenCalledTimes(2)
    expect(argsOf(sftpWriteFileText.commandName)).toHaveLength(2)
  })

  it('closes an unchanged file without asking, asks for a changed one, and keeps it open on "no"', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    const { w, type } = await openEditor()
    await w.find('[data-testid="fe-close"]').trigger('click')
    expect([confirm.mock.calls.length, w.emitted('close')?.length]).toEqual([0, 1])
    type(0, 0, 'x')
    await w.find('[data-testid="fe-close"]').trigger('click')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'w', ctrlKey: true }))
    expect(confirm).toHaveBeenCalledWith(
      'You have unsaved changes in this file. Are you sure you want to close without saving?',
    )
    expect([confirm.mock.calls.length, w.emitted('close')?.length]).toEqual([2, 1])
  })

  it('hands a changed remote file to the external editor only after the user agrees to drop the changes', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValue(true)
    useSettingsStore().preferredExternalEditor = 'custom'
    fakeBridge.handle(sftpStartExternalEdit, ({ remotePath }) => ({
      id: 'ext-1',
      session_id: 's1',
      remote_path: remotePath,
      status: 'watching',
    }))
    const { w, type } = await openEditor()
    type(0, 0, 'unsaved ')
    await w.find('[data-testid="fe-hand-over"]').trigger('click')
    await flushPromises()
    expect([argsOf(sftpStartExternalEdit.commandName), w.emitted('close')]).toEqual([[], undefined])
    await w.find('[data-testid="fe-hand-over"]').trigger('click')
    await flushPromises()
    expect(argsOf(sftpStartExternalEdit.commandName)).toEqual([
      { sessionId: 's1', remotePath: '/srv/app.conf', preferredEditor: null },
    ])
    expect(w.emitted('close')).toHaveLength(1)
    expect(confirm).toHaveBeenCalledTimes(2)
  })

  it('with vim on, Escape leaves insert mode and never closes; ":wq" whose save fails stays open with the error', async () => {
    const { w, view } = await openEditor({}, true)
    const cm = getCM(view()) as Parameters<typeof Vim.handleEx>[0]
    Vim.handleKey(cm, 'i', 'user')
    expect(cm.state.vim.insertMode).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect([cm.state.vim.insertMode, w.emitted('close'), w.find('[data-testid="fe-vim-mode"]').text()]).toEqual([
      false,
      undefined,
      '-- NORMAL --',
    ])

    view().dispatch({ changes: { from: 0, insert: 'x' } })
    fakeBridge.handle(sftpWriteFileText, () => {
      throw 'Permission denied'
    })
    Vim.handleEx(cm, 'wq')
    await flushPromises()
    expect([w.find('[data-testid="fe-error"]').text(), w.emitted('close')]).toEqual([
      'Save failed: Permission denied',
      undefined,
    ])
    // Escape in vim's command line closes the line, not the editor, and leaves the mode alone.
    Vim.handleKey(cm, ':', 'user')
    const line = document.querySelector<HTMLInputElement>('.cm-vim-panel input')
    line?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect([!!line, document.querySelector('.cm-vim-panel input'), w.emitted('close')]).toEqual([true, null, undefined])
    Vim.handleEx(cm, 'q!')
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('Tab inserts a tab or indents without vim and in vim insert mode, and is left to vim in normal mode', async () => {
    const tab = (v: import('@codemirror/view').EditorView) =>
      v.contentDOM.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Tab', keyCode: 9, bubbles: true, cancelable: true }),
      )
    const plain = await openEditor()
    tab(plain.view())
    expect(plain.view().state.doc.toString()).toBe('\tlisten 80;\n')
    plain.view().dispatch({ selection: { anchor: 0, head: 5 } })
    tab(plain.view())
    expect(plain.view().state.doc.toString()).toBe('  \tlisten 80;\n')
    plain.w.unmount()

    const vimmed = await openEditor({}, true)
    const cm = getCM(vimmed.view()) as Parameters<typeof Vim.handleEx>[0]
    tab(vimmed.view())
    expect(vimmed.view().state.doc.toString()).toBe('listen 80;\n')
    Vim.handleKey(cm, 'i', 'user')
    tab(vimmed.view())
    expect(vimmed.view().state.doc.toString()).toBe('\tlisten 80;\n')
  })

  it('Escape without vim closes with the unsaved check', async () => {
    const { w } = await openEditor()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('shows load failures and refuses a local file above 10 MB before reading it', async () => {
    const { w } = await openEditor({ filePath: '/srv/missing', fileName: 'missing' })
    expect(w.find('[data-testid="fe-error"]').text()).toBe("Failed to open remote file '/srv/missing'")
    fakeBridge.handle(sftpGetPathsMetadata, () => [
      { name: 'big.log', path: '/home/u/big.log', is_dir: false, size: 10 * 1024 * 1024 + 1 },
    ])
    fakeBridge.handle(sftpReadLocalFileText, () => 'x')
    const local = await openEditor({
      target: 'local',
      sessionId: null,
      filePath: '/home/u/big.log',
      fileName: 'big.log',
    })
    expect(local.w.find('[data-testid="fe-error"]').text()).toBe('File exceeds 10 MB text editor limit')
    expect(argsOf(sftpReadLocalFileText.commandName)).toEqual([])
    expect(local.w.find('[data-testid="fe-save"]').attributes('disabled')).toBeDefined()
  })

  it('drops the answer of an earlier file when the path changes during a load', async () => {
    const pending = new Map<string, (t: string) => void>()
    fakeBridge.handle(sftpReadFileText, ({ path }) => new Promise((r) => pending.set(path as string, r)))
    const w = mount(FileEditorModal, {
      props: { show: true, sessionId: 's1', target: 'remote', filePath: '/a', fileName: 'a' },
      attachTo: document.body,
    })
    await flushPromises()
    await w.setProps({ filePath: '/b', fileName: 'b' })
    await flushPromises()
    pending.get('/b')!('bee')
    await flushPromises()
    pending.get('/a')!('ay')
    await flushPromises()
    expect((w.vm as unknown as Editor).editorView()!.state.doc.toString()).toBe('bee')
  })

  it.each([
    ['Dockerfile', 'Dockerfile'],
    ['main.rs', 'Rust'],
    ['index.vue', 'Vue'],
    ['notes.zzz', undefined],
  ])('detects %s as %s', (name, language) => {
    expect(findLanguage(name)?.name).toBe(language)
  })
})
