import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { paneIcon, pathSegments, separatorBefore } from './pathSegments'
import SftpBreadcrumbBar from './SftpBreadcrumbBar.vue'

const view = (path: string, pane: 'local' | 'remote') =>
  pathSegments(path, pane).map((s) => [s.label, s.path, ...(s.icon ? [s.icon] : [])])

describe('path segments', () => {
  it.each([
    [
      '/home/u/x',
      'local',
      [
        ['/', '/'],
        ['home', '/home'],
        ['u', '/home/u'],
        ['x', '/home/u/x'],
      ],
    ],
    ['/', 'remote', [['/', '/']]],
    ['', 'remote', [['/', '/']]],
    ['//', 'remote', [['/', '/']]],
    ['//', 'local', [['/', '/']]],
    [
      '//srv//data/',
      'remote',
      [
        ['/', '/'],
        ['srv', '/srv'],
        ['data', '/srv/data'],
      ],
    ],
    [
      '//srv/share/docs',
      'local',
      [
        ['//srv/share', '//srv/share', 'server'],
        ['docs', '//srv/share/docs'],
      ],
    ],
    ['//srv', 'local', [['//srv', '//srv', 'server']]],
    [
      '//wsl.localhost/Ubuntu-22.04/home/dev',
      'local',
      [
        ['Ubuntu-22.04', '//wsl.localhost/Ubuntu-22.04', 'ubuntu'],
        ['home', '//wsl.localhost/Ubuntu-22.04/home'],
        ['dev', '//wsl.localhost/Ubuntu-22.04/home/dev'],
      ],
    ],
    ['//wsl.localhost', 'local', [['WSL', '//wsl.localhost', 'wsl']]],
    ['c:/', 'local', [['C:/', 'C:/']]],
    [
      'C:\\Users\\x',
      'local',
      [
        ['C:', 'C:/'],
        ['Users', 'C:/Users'],
        ['x', 'C:/Users/x'],
      ],
    ],
    ['.', 'remote', [['.', '.']]],
    [
      'a/b',
      'remote',
      [
        ['a', 'a'],
        ['b', 'a/b'],
      ],
    ],
  ] as const)('%s on the %s pane', (path, pane, expected) => {
    expect(view(path, pane)).toEqual(expected)
  })

  it('marks only the last segment and puts no separator right after the root', () => {
    const segments = pathSegments('/var/www', 'remote')
    expect(segments.map((s) => s.isLast)).toEqual([false, false, true])
    expect(segments.map((_, i) => separatorBefore(segments, i))).toEqual([false, false, true])
    const drive = pathSegments('C:/Users/x', 'local')
    expect(drive.map((_, i) => separatorBefore(drive, i))).toEqual([false, true, true])
  })

  it('names the pane: remote server, WSL distribution, WSL root, local file system', () => {
    expect([
      paneIcon('/srv', 'remote'),
      paneIcon('//wsl$/Debian/home', 'local'),
      paneIcon('//wsl.localhost', 'local'),
      paneIcon('/home', 'local'),
    ]).toEqual([
      { icon: 'server', title: 'Remote Server' },
      { icon: 'debian', title: 'WSL: Debian' },
      { icon: 'wsl', title: 'Windows Subsystem for Linux' },
      { icon: 'laptop', title: 'Local File System' },
    ])
  })
})

describe('path bar', () => {
  beforeEach(() => (document.body.innerHTML = ''))

  it('jumps by segment, emits a typed path once, and nothing for the same path or after Escape', async () => {
    const w = mount(SftpBreadcrumbBar, { props: { path: '/home/u', pane: 'local' }, attachTo: document.body })
    await w.findAll('[data-testid="path-segment"]')[1].trigger('click')
    await w.findAll('[data-testid="path-segment"]')[2].trigger('click')
    expect(w.emitted('navigate-to')).toEqual([['/home']])

    const type = async (text: string, key: 'Enter' | 'Escape') => {
      ;(w.vm as unknown as { startEditing: () => void }).startEditing()
      await nextTick()
      const input = w.find('[data-testid="path-input"]')
      await input.setValue(text)
      await input.trigger('keydown', { key })
      // Leaving the field afterwards must not emit a second time.
      if (input.exists()) await input.trigger('blur')
      await nextTick()
    }
    await type('  /etc  ', 'Enter')
    await type('/home/u', 'Enter')
    await type('/tmp', 'Escape')
    expect(w.emitted('navigate-to')).toEqual([['/home'], ['/etc']])
    expect(w.find('[data-testid="path-input"]').exists()).toBe(false)
  })

  it('shows the git branch only for a repository with a branch', () => {
    const git = { is_repo: true, root: '/r', branch: 'main', files: {} }
    const w = mount(SftpBreadcrumbBar, { props: { path: '/r', pane: 'remote', gitStatus: git } })
    expect(w.find('.path-bar__branch').attributes('title')).toBe('Git Branch: main')
    const none = mount(SftpBreadcrumbBar, {
      props: { path: '/r', pane: 'remote', gitStatus: { ...git, is_repo: false } },
    })
    expect(none.find('.path-bar__branch').exists()).toBe(false)
  })
})
