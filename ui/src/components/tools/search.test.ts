import { sftpCancelSearch, sftpSearchRemote } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { fakeBridge } from '@/bridge/fake'
import { highlightLine, matchFolder, newSearchId, type RemoteSearchMatch } from './search'
import SftpSearchModal from './SftpSearchModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const match = (path: string, over: Partial<RemoteSearchMatch> = {}): RemoteSearchMatch => ({
  path,
  filename: path.slice(path.lastIndexOf('/') + 1),
  line_number: null,
  line_content: null,
  is_dir: false,
  size: 10,
  ...over,
})
const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

beforeEach(() => {
  fakeBridge.reset()
  document.body.innerHTML = ''
})

describe('search rules', () => {
  it.each([
    [
      'escapes markup around and inside a hit',
      '<b>x</b> & <b>',
      '<b>',
      false,
      '<mark class="search-hit">&lt;b&gt;</mark>x&lt;/b&gt; &amp; <mark class="search-hit">&lt;b&gt;</mark>',
    ],
    [
      'takes "&" literally',
      'a&b &amp; c',
      '&',
      false,
      'a<mark class="search-hit">&amp;</mark>b <mark class="search-hit">&amp;</mark>amp; c',
    ],
    ['takes ".*" literally', 'a.*b axb', '.*', false, 'a<mark class="search-hit">.*</mark>b axb'],
    [
      'ignores case unless asked',
      'cfg CFG Cfg',
      'cfg',
      false,
      '<mark class="search-hit">cfg</mark> <mark class="search-hit">CFG</mark> <mark class="search-hit">Cfg</mark>',
    ],
    ['matches case when asked', 'cfg CFG', 'cfg', true, '<mark class="search-hit">cfg</mark> CFG'],
    ['only escapes with an empty query', `"it's" <i>`, '', false, '&quot;it&#39;s&quot; &lt;i&gt;'],
  ])('%s', (_name, line, query, caseSensitive, html) => {
    expect(highlightLine(line, query, caseSensitive)).toBe(html)
  })

  it.each([
    ['/notes.txt', '/'],
    ['/etc/nginx/nginx.conf', '/etc/nginx'],
    ['rel.txt', '/'],
  ])('the folder of %s is %s', (path, folder) => {
    expect(matchFolder(path)).toBe(folder)
  })

  it('makes ids of the form srch-<ms>-<five base-36 characters>', () => {
    expect(newSearchId(1700000000123)).toMatch(/^srch-1700000000123-[0-9a-z]{5}$/)
  })
})

describe('search dialog', () => {
  const open = () =>
    mount(SftpSearchModal, {
      props: { show: true, sessionId: 's1', currentRemotePath: '/etc' },
      attachTo: document.body,
    })
  const enter = (w: ReturnType<typeof open>) =>
    w.find('[data-testid="search-query"]').trigger('keydown', { key: 'Enter' })

  it('sends the query record, lists the matches and counts them', async () => {
    fakeBridge.handle(sftpSearchRemote, () => [
      match('/etc/a.conf', { line_number: 3, line_content: 'listen 80;' }),
      match('/etc/sub', { is_dir: true }),
    ])
    const w = open()
    await w.find('[data-testid="search-query"]').setValue('listen ')
    await w.find('[data-testid="search-type-content"]').trigger('click')
    await w.find('[data-testid="search-case"]').setValue(true)
    await w.find('[data-testid="search-depth"]').setValue('10')
    await enter(w)
    await flushPromises()
    const [{ query }] = argsOf(sftpSearchRemote.commandName) as { query: Record<string, unknown> }[]
    expect(Object.keys(query)).toEqual([
      'search_id',
      'session_id',
      'base_path',
      'query',
      'search_type',
      'case_sensitive',
      'max_depth',
      'max_results',
    ])
    expect(query).toMatchObject({
      session_id: 's1',
      base_path: '/etc',
      query: 'listen',
      search_type: 'content',
      case_sensitive: true,
      max_depth: 10,
      max_results: 200,
    })
    expect(w.find('[data-testid="search-count"]').text()).toMatch(/^Found 2 matches\s*\d+ms$/)
    expect(w.find('.srch-line').html()).toContain('<mark class="search-hit">listen </mark>80;')

    await w.findAll('[data-testid="search-match"]')[0].trigger('click')
    expect(w.emitted('openEditor')).toEqual([['/etc/a.conf', 'a.conf']])
    expect(w.emitted('close')).toBeUndefined()
    await w.findAll('[data-testid="search-goto"]')[0].trigger('click')
    await flushPromises()
    expect([w.emitted('navigateTo'), w.emitted('close')]).toEqual([[['/etc']], [[]]])
  })

  it('does nothing for a blank query, and two quick Enter presses start one search', async () => {
    let release!: (v: RemoteSearchMatch[]) => void
    fakeBridge.handle(sftpSearchRemote, () => new Promise((r) => (release = r)))
    const w = open()
    await w.find('[data-testid="search-query"]').setValue('   ')
    expect(w.find('[data-testid="search-start"]').attributes('disabled')).toBeDefined()
    await enter(w)
    expect(argsOf(sftpSearchRemote.commandName)).toEqual([])
    await w.find('[data-testid="search-query"]').setValue('*.conf')
    await enter(w)
    await enter(w)
    expect(argsOf(sftpSearchRemote.commandName)).toHaveLength(1)
    release([])
    await flushPromises()
    expect(w.text()).toContain('No search results')
  })

  it('stops at once, then lists what the backend answers afterwards with the Stopped chip', async () => {
    let release!: (v: RemoteSearchMatch[]) => void
    fakeBridge.handle(sftpSearchRemote, () => new Promise((r) => (release = r)))
    fakeBridge.handle(sftpCancelSearch, () => null)
    const w = open()
    await w.find('[data-testid="search-query"]').setValue('x')
    await enter(w)
    const [{ query }] = argsOf(sftpSearchRemote.commandName) as { query: { search_id: string } }[]
    await w.find('[data-testid="search-stop"]').trigger('click')
    expect(w.find('[data-testid="search-stopped"]').text()).toContain('Search stopped.')
    expect(w.find('[data-testid="search-stopped"]').text()).toContain('No matches were found before stopping.')
    expect(w.find('[data-testid="search-busy"]').exists()).toBe(false)
    await flushPromises()
    expect(argsOf(sftpCancelSearch.commandName)).toEqual([{ searchId: query.search_id }])
    release([match('/x')])
    await flushPromises()
    expect(w.find('[data-testid="search-stopped"]').text()).toContain('Showing 1 match found before stopping.')
    expect(w.find('[data-testid="search-count"]').text()).toContain('Stopped')
  })

  it('never shows the error of a stopped search, and an older answer never replaces a newer search', async () => {
    const pending: { resolve: (v: RemoteSearchMatch[]) => void; reject: (e: unknown) => void }[] = []
    fakeBridge.handle(sftpSearchRemote, () => new Promise((resolve, reject) => pending.push({ resolve, reject })))
    fakeBridge.handle(sftpCancelSearch, () => null)
    const w = open()
    await w.find('[data-testid="search-query"]').setValue('x')
    await enter(w)
    await w.find('[data-testid="search-stop"]').trigger('click')
    await flushPromises()
    await enter(w)
    pending[0].reject('Failed to exec search: channel closed')
    pending[0].resolve([])
    await flushPromises()
    expect(w.find('[data-testid="search-error"]').exists()).toBe(false)
    expect(w.find('[data-testid="search-busy"]').exists()).toBe(true)
    pending[1].resolve([match('/new')])
    await flushPromises()
    expect(w.findAll('[data-testid="search-match"]').map((m) => m.text())).toEqual([expect.stringContaining('/new')])
  })

  it('shows a backend failure, and Escape stops a running search before it closes', async () => {
    fakeBridge.handle(sftpSearchRemote, () => {
      throw "Session 's1' not connected"
    })
    const w = open()
    await w.find('[data-testid="search-query"]').setValue('x')
    await enter(w)
    await flushPromises()
    expect(w.find('[data-testid="search-error"]').text()).toBe("Search Error: Session 's1' not connected")

    fakeBridge.handle(sftpSearchRemote, () => new Promise(() => {}))
    fakeBridge.handle(sftpCancelSearch, () => {
      throw 'gone'
    })
    await enter(w)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(argsOf(sftpCancelSearch.commandName)).toHaveLength(1)
    expect(w.emitted('close')).toHaveLength(1)
  })
})
