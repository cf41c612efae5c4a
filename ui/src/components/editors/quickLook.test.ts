import { sftpReadFileBinary, sftpReadFileText, sftpReadLocalFileText } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { fakeBridge } from '@/bridge/fake'
import { kindLabel, mediaType, previewKind, renderJson, renderMarkdown } from './preview'
import QuickLookModal, { type QuickLookFile } from './QuickLookModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
let urls: string[] = []
beforeEach(() => {
  fakeBridge.reset()
  document.body.innerHTML = ''
  urls = []
  let n = 0
  URL.createObjectURL = vi.fn(() => {
    const url = `blob:test/${++n}`
    urls.push(url)
    return url
  })
  URL.revokeObjectURL = vi.fn()
})

describe('preview kinds', () => {
  it.each([
    ['photo.PNG', 'image', 'PNG Image', 'image/png'],
    ['pic.avif', 'image', 'AVIF Image', 'application/octet-stream'],
    ['logo.svg', 'svg', 'SVG Vector', 'image/svg+xml'],
    ['README.md', 'markdown', 'Markdown', 'application/octet-stream'],
    ['data.geojson', 'json', 'JSON Data', 'application/octet-stream'],
    ['song.m4a', 'audio', 'M4A Audio', 'audio/mp4'],
    ['clip.webm', 'video', 'WEBM Video', 'video/webm'],
    ['doc.pdf', 'pdf', 'PDF Document', 'application/pdf'],
    ['app.conf', 'code', 'CONF File', 'application/octet-stream'],
    ['.bashrc', 'code', 'BASHRC File', 'application/octet-stream'],
    ['Makefile', 'code', 'Source File', 'application/octet-stream'],
    ['LICENSE', 'code', 'Source File', 'application/octet-stream'],
    ['archive.tar.gz', 'binary', 'Binary File', 'application/octet-stream'],
    ['noext', 'binary', 'Binary File', 'application/octet-stream'],
  ])('%s is %s, "%s", %s', (name, kind, label, type) => {
    expect([previewKind(name), kindLabel(name), mediaType(name)]).toEqual([kind, label, type])
  })
})

describe('markdown renderer', () => {
  it.each([
    ['a script line', '<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['an onerror image', '# <img src=x onerror="alert(1)">', '<h1>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</h1>'],
    ['quotes in a quotation', `> it's "quoted"`, '<blockquote>it&#039;s &quot;quoted&quot;</blockquote>'],
    [
      'markup in a code block',
      '```\n<b onclick="x">\n# not a heading\n```',
      '<pre class="md-code"><code>&lt;b onclick=&quot;x&quot;&gt;\n# not a heading</code></pre>',
    ],
    [
      'inline marks after escaping',
      'a **b** *c* `<i>`',
      '<p>a <strong>b</strong> <em>c</em> <code>&lt;i&gt;</code></p>',
    ],
    [
      'tasks and lists',
      '- [ ] todo\n* [x] <done>\n- item',
      '<div class="md-task"><input type="checkbox" disabled> todo</div>\n<div class="md-task"><input type="checkbox" disabled checked> <s>&lt;done&gt;</s></div>\n<li>item</li>',
    ],
    ['an unclosed block', '```\nx  \n', '<pre class="md-code"><code>x</code></pre>'],
    ['rules and gaps', ' --- \n\n***', '<hr>\n<div class="md-gap"></div>\n<hr>'],
  ])('%s', (_name, source, html) => {
    expect(renderMarkdown(source)).toBe(html)
  })
})

describe('JSON view', () => {
  it('indents, escapes HTML inside strings and colours tokens', () => {
    const html = renderJson(
      '{"a<b>":"<img src=x onerror=alert(1)>","n":-1.5e3,"t":true,"z":null,"q":"say \\"hi\\" & 1"}',
    )
    expect(html).not.toMatch(/<(?!\/?span)/)
    expect(html).toContain('<span class="json-key">&quot;a&lt;b&gt;&quot;</span>:')
    expect(html).toContain('<span class="json-string">&quot;&lt;img src=x onerror=alert(1)&gt;&quot;</span>')
    expect(html).toContain('<span class="json-number">-1500</span>')
    expect(html).toContain('<span class="json-bool">true</span>')
    expect(html).toContain('<span class="json-null">null</span>')
    expect(html).toContain('<span class="json-string">&quot;say \\&quot;hi\\&quot; &amp; 1&quot;</span>')
    expect(html.split('\n')[1]).toMatch(/^ {2}<span/)
  })

  it('shows text that does not parse only escaped', () => {
    expect(renderJson('{"a": <b>')).toBe('{&quot;a&quot;: &lt;b&gt;')
  })
})

describe('quick look', () => {
  const mountLook = (file: QuickLookFile, props: Record<string, unknown> = {}) =>
    mount(QuickLookModal, {
      props: { show: true, file, target: 'remote', sessionId: 's1', ...props },
      attachTo: document.body,
    })

  it('reads bytes for pictures into an object address of the right type, and text for the rest', async () => {
    fakeBridge.handle(sftpReadFileBinary, () => new Uint8Array([137, 80, 78, 71]))
    fakeBridge.handle(sftpReadFileText, () => 'line 1\nline 2\n')
    const w = mountLook({ name: 'a.png', path: '/a.png', size: 4 })
    await flushPromises()
    expect(w.find('[data-testid="ql-image"]').attributes('src')).toBe('blob:test/1')
    await w.setProps({ file: { name: 'notes.txt', path: '/notes.txt', size: 14 } })
    await flushPromises()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:test/1')
    expect(w.find('[data-testid="ql-code"]').text()).toContain('line 2')
    expect(w.text()).toContain('· 3 lines')
    expect(argsOf(sftpReadFileBinary.commandName)).toEqual([{ sessionId: 's1', path: '/a.png' }])
    expect(argsOf(sftpReadFileText.commandName)).toEqual([{ sessionId: 's1', path: '/notes.txt' }])
  })

  it('shows an SVG only as a picture, never inline', async () => {
    fakeBridge.handle(
      sftpReadFileText,
      () => '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><script>alert(2)</script></svg>',
    )
    const w = mountLook({ name: 'x.svg', path: '/x.svg', size: 90 })
    await flushPromises()
    expect(w.find('svg[onload]').exists()).toBe(false)
    expect(w.find('script').exists()).toBe(false)
    expect(w.find('img[data-testid="ql-image"]').attributes('src')).toBe('blob:test/1')
  })

  it('drops every answer but the last when the file changes quickly', async () => {
    const pending = new Map<string, (text: string) => void>()
    fakeBridge.handle(sftpReadFileText, ({ path }) => new Promise((r) => pending.set(path as string, r)))
    const w = mountLook({ name: '1.txt', path: '/1.txt' })
    for (const n of [2, 3]) await w.setProps({ file: { name: `${n}.txt`, path: `/${n}.txt` } })
    pending.get('/3.txt')!('third')
    pending.get('/1.txt')!('first')
    pending.get('/2.txt')!('second')
    await flushPromises()
    expect(w.find('[data-testid="ql-code"]').text()).toContain('third')
    expect(w.find('[data-testid="ql-code"]').text()).not.toMatch(/first|second/)
  })

  it('never reads a local binary file as text and refuses local text above 10 MB', async () => {
    fakeBridge.handle(sftpReadLocalFileText, () => 'x')
    const w = mountLook(
      { name: 'disk.img', path: '/home/u/disk.img', size: 4_000_000_000 },
      { target: 'local', sessionId: null },
    )
    await flushPromises()
    expect(w.find('[data-testid="ql-binary"]').text()).toContain('Binary File')
    expect(w.text()).toContain('Open with System')
    await w.setProps({ file: { name: 'big.log', path: '/home/u/big.log', size: 10 * 1024 * 1024 + 1 } })
    await flushPromises()
    expect(w.find('[data-testid="ql-error"]').text()).toContain('File exceeds 10 MB text editor limit')
    expect(argsOf(sftpReadLocalFileText.commandName)).toEqual([])
  })

  it('shows a read failure; without a session it names the missing session', async () => {
    fakeBridge.handle(sftpReadFileBinary, () => {
      throw 'File exceeds 25 MB in-memory limit'
    })
    const w = mountLook({ name: 'big.mp4', path: '/big.mp4' })
    await flushPromises()
    expect(w.find('[data-testid="ql-error"]').text()).toBe('Failed to load previewFile exceeds 25 MB in-memory limit')
    await w.setProps({ sessionId: null })
    await flushPromises()
    expect(w.find('[data-testid="ql-error"]').text()).toContain('No active SFTP session')
  })

  it('answers keys while shown: arrows step, Enter opens the editor, Space closes; zoom stays within 25-400 %', async () => {
    fakeBridge.handle(sftpReadFileBinary, () => [1, 2, 3])
    const file = { name: 'a.png', path: '/a.png' }
    const w = mountLook(file, { currentIndex: 1, totalCount: 5 })
    await flushPromises()
    expect(w.find('[data-testid="ql-position"]').text()).toBe('2 of 5')
    for (const key of ['ArrowDown', 'ArrowRight', 'ArrowUp', 'ArrowLeft', 'Enter', ' '])
      window.dispatchEvent(new KeyboardEvent('keydown', { key }))
    expect([
      w.emitted('next')?.length,
      w.emitted('prev')?.length,
      w.emitted('open-editor'),
      w.emitted('update:show'),
    ]).toEqual([2, 2, [['remote', file]], [[false], [false]]])
    for (let i = 0; i < 5; i++) await w.find('[data-testid="ql-zoom-out"]').trigger('click')
    expect(w.find('[data-testid="ql-zoom"]').text()).toBe('25%')
    for (let i = 0; i < 20; i++) await w.find('[data-testid="ql-zoom-in"]').trigger('click')
    expect(w.find('[data-testid="ql-zoom"]').text()).toBe('400%')
    await w.setProps({ show: false })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown' }))
    expect(w.emitted('next')).toHaveLength(2)
  })
})
