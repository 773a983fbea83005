// The manual's topics against the program as it is: the entries they name exist where they say.
import { describe, expect, it } from 'vitest'
import { TOPICS } from '@/guide/topics'
import { BOARD_BUTTONS, HELP_ITEMS, TOOL_ITEMS, menuButtons } from '@/components/toolbar/toolbarState'

const text = (t: (typeof TOPICS)[number]) =>
  [t.summary, ...(t.location ?? []), ...(t.warnings ?? []), ...(t.steps ?? []).flatMap((s) => [s.title, s.text]), ...(t.table?.rows.flat() ?? []), ...(t.tips ?? [])].join('\n')

describe('manual topics', () => {
  it('name only toolbar buttons and tool-menu entries that exist', () => {
    const buttons = new Set([...menuButtons([]).map((b) => b.label), ...BOARD_BUTTONS.map((b) => b.tooltip)])
    const tools = new Set([...TOOL_ITEMS, ...HELP_ITEMS].map((i) => i.label))
    const wrong: string[] = []
    for (const t of TOPICS) {
      for (const m of text(t).matchAll(/工具栏「([^」]+)」/g)) if (!buttons.has(m[1])) wrong.push(`${t.id}: 工具栏「${m[1]}」`)
      for (const m of text(t).matchAll(/「工具」→((?:「[^」]+」)+)/g))
        for (const e of m[1].matchAll(/「([^」]+)」/g)) if (!tools.has(e[1])) wrong.push(`${t.id}: 工具 → ${e[1]}`)
    }
    expect(wrong).toEqual([])
  })

  it('say what the program does today', () => {
    const all = TOPICS.map(text).join('\n')
    // A delete in a menu that has none, typing straight into the note, an engine to add first.
    for (const gone of ['右键选择删除', '直接在注释区输入', '分析需要本地引擎']) expect(all).not.toContain(gone)
    expect(text(TOPICS.find((t) => t.id === 'delete-moves')!)).toContain('删除此步及后续')
    expect(text(TOPICS.find((t) => t.id === 'notes')!)).toMatch(/「编辑」[^。]*「保存」/)
  })

  it.each(['clipboard', 'export', 'conversion', 'downloads'])('%s gives its steps', (id) => {
    expect(TOPICS.find((t) => t.id === id)?.steps?.length ?? 0).toBeGreaterThanOrEqual(2)
  })
})
