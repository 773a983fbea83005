import { afterEach, describe, expect, it, vi } from 'vitest'

const platform = vi.hoisted(() => ({
  label: 'helpGuide',
  emitted: [] as { target?: string; name: string; payload: any }[],
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
  main: { unminimize: vi.fn(async () => {}), show: vi.fn(async () => {}), setFocus: vi.fn(async () => {}) },
  answer: true,
}))
vi.mock('@/platform', () => ({
  currentLabel: () => platform.label,
  emit: async (name: string, payload: unknown) => void platform.emitted.push({ name, payload }),
  emitTo: async (target: string, name: string, payload: any) => {
    platform.emitted.push({ target, name, payload })
    if (platform.answer) setTimeout(() => platform.handlers.get('guide-practice-accepted')?.({ payload: { requestId: payload.requestId } }), 10)
  },
  listen: async (name: string, h: (e: { payload: unknown }) => void) => {
    platform.handlers.set(name, h)
    return () => platform.handlers.delete(name)
  },
  getWindow: async () => platform.main,
}))

import { PROGRESS_KEY, readProgress, searchTopics, SECTIONS, TOPIC_IDS, TOPIC_LESSON, TOPICS } from '@/guide/topics'
import { aligned, CAL_TARGETS, clampAnchor, requestPracticeLesson } from '@/guide/handoff'
import { LESSONS } from '@/practice/lessons'

describe('manual topics', () => {
  it('hold 35 topics in the 7 sections, in section order, with unique ids', () => {
    expect(TOPICS).toHaveLength(35)
    expect(SECTIONS.map((s) => s.id)).toEqual(['start', 'record', 'analysis', 'library', 'appearance', 'tools', 'reference'])
    expect(TOPIC_IDS.size).toBe(35)
    const order = TOPICS.map((t) => SECTIONS.findIndex((s) => s.id === t.group))
    expect(order.every((v, i) => v >= 0 && (i === 0 || v >= order[i - 1]))).toBe(true)
    expect(TOPICS.filter((t) => t.demo).map((t) => [t.id, t.demo])).toEqual([
      ['welcome', 'map'], ['variations', 'branch'], ['transfer', 'transfer'], ['calibration', 'calibration'],
    ])
    expect(TOPICS.filter((t) => t.table).map((t) => t.id)).toEqual(['open-save', 'analysis', 'arrows', 'library', 'formats', 'shortcuts', 'troubleshooting'])
    expect(TOPICS.filter((t) => t.keywords).map((t) => t.id)).toEqual(['variations', 'calibration'])
  })

  it('link only to known topics and lessons', () => {
    for (const t of TOPICS) for (const r of t.related ?? []) expect(TOPIC_IDS.has(r), `${t.id} → ${r}`).toBe(true)
    const lessonIds = new Set(LESSONS.map((l) => l.id))
    for (const [topic, lesson] of Object.entries(TOPIC_LESSON)) {
      expect(TOPIC_IDS.has(topic)).toBe(true)
      expect(lessonIds.has(lesson), lesson).toBe(true)
    }
    for (const l of LESSONS) expect(TOPIC_IDS.has(l.article), l.id).toBe(true)
  })

  it('keep the shortcut table as given', () => {
    const rows = TOPICS.find((t) => t.id === 'shortcuts')!.table!.rows
    expect(rows).toHaveLength(16)
    expect(rows[0].slice(0, 2)).toEqual(['打谱浏览', '←／↑'])
    expect(rows[15].slice(0, 2)).toEqual(['本帮助窗口', 'Ctrl+K'])
  })
})

describe('manual search', () => {
  it('needs every term and ranks title hits first', () => {
    const found = searchTopics('  CBL   保存 ')
    expect(found.length).toBeGreaterThan(1)
    for (const t of found) expect(JSON.stringify(t).toLowerCase()).toContain('cbl')
    const inTitle = (t: (typeof found)[0]) => ['cbl', '保存'].filter((w) => t.title.toLowerCase().includes(w)).length
    const scores = found.map(inTitle)
    expect([...scores].sort((a, b) => b - a)).toEqual(scores)
    expect(found[0].id).toBe('readonly')
  })
  it('lists every topic without terms and none for an unknown word', () => {
    expect(searchTopics('  ')).toHaveLength(35)
    expect(searchTopics('zzz不存在')).toEqual([])
  })
  it('finds a topic by its keywords', () => expect(searchTopics('不对齐').map((t) => t.id)).toContain('calibration'))
})

describe('reading progress', () => {
  const store = (v: string | null) => ({ getItem: (k: string) => (k === PROGRESS_KEY ? v : null) })
  it.each([
    [JSON.stringify({ current: 'nope', completed: ['welcome', 'welcome', 'x'] }), 'welcome', ['welcome']],
    [JSON.stringify({ current: 'fen', completed: ['fen', 'index'] }), 'fen', ['fen', 'index']],
    ['{broken', 'welcome', []],
    ['[1,2]', 'welcome', []],
    [null, 'welcome', []],
  ])('%s', (raw, current, completed) => expect(readProgress(store(raw))).toEqual({ current, completed }))
})

describe('calibration anchors', () => {
  it('keep 80 × 90 apart and inside the drawing', () => {
    const br = { x: 276, y: 290 }
    expect(clampAnchor('tl', { x: 250, y: 260 }, br)).toEqual({ x: 196, y: 200 })
    expect(clampAnchor('tl', { x: 0, y: 0 }, br)).toEqual({ x: 20, y: 15 })
    expect(clampAnchor('br', { x: 90, y: 100 }, { x: 67, y: 49 })).toEqual({ x: 147, y: 139 })
    expect(clampAnchor('br', { x: 999, y: 999 }, { x: 67, y: 49 })).toEqual({ x: 320, y: 325 })
  })
  it('count as aligned within 3 of both targets', () => {
    expect(aligned(CAL_TARGETS.tl, CAL_TARGETS.br)).toBe(true)
    expect(aligned({ x: 52, y: 37 }, { x: 290, y: 303 })).toBe(true)
    expect(aligned({ x: 54, y: 35 }, CAL_TARGETS.br)).toBe(false)
  })
})

describe('practice hand-off', () => {
  afterEach(() => {
    platform.emitted.length = 0
    platform.answer = true
    platform.label = 'helpGuide'
    vi.useRealTimers()
  })
  it('asks main, waits for its acceptance and raises it', async () => {
    await requestPracticeLesson('analysis')
    const req = platform.emitted[0]
    expect(req.target).toBe('main')
    expect(req.name).toBe('guide-practice-request')
    expect(req.payload.task).toBe('analysis')
    expect(req.payload.requestId).toMatch(/^\d+-/)
    expect(platform.main.setFocus).toHaveBeenCalled()
    expect(platform.handlers.has('guide-practice-accepted')).toBe(false)
  })
  it('gives up after 5 s without an answer', async () => {
    platform.answer = false
    vi.useFakeTimers()
    const p = requestPracticeLesson('record')
    const caught = p.catch((e) => e)
    await vi.advanceTimersByTimeAsync(5001)
    expect(((await caught) as Error).message).toBe('主窗口没有响应，请回到主窗口从「帮助」开始')
    expect(platform.handlers.has('guide-practice-accepted')).toBe(false)
  })
  it('inside main only emits the request', async () => {
    platform.label = 'main'
    await requestPracticeLesson('')
    expect(platform.emitted).toEqual([{ name: 'guide-practice-request', payload: { task: '' } }])
  })
})
