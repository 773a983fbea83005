import { describe, expect, it } from 'vitest'
import { findJsonFault } from '@/pages/jsonErrors'
import { EMPTY_SEGMENT, applyChange, describePointer, NOTHING, resolvePointer, splitPath } from '@/pages/configEditor'

describe('settings-file editor paths', () => {
  it.each([
    ['board_size.100.0', ['board_size', '100', '0']],
    ['select_board', ['select_board']],
    ['x\\.png', ['x.png']],
    ['a\\.b.c', ['a.b', 'c']],
    ['a\\b', ['ab']],
    ['a..b', ['a', '', 'b']],
  ])('%s splits into %j', (path, segments) => {
    expect(splitPath(path)).toEqual(segments)
  })

  it('points into objects and lists', () => {
    const c = { board_size: { 100: [7, 8] }, 'x.png': 1, n: null }
    expect(resolvePointer(c, 'board_size.100.0')).toBe(7)
    expect(resolvePointer(c, 'x\\.png')).toBe(1)
    expect(resolvePointer(c, 'n')).toBeNull()
    expect(resolvePointer(c, 'n.x')).toBe(NOTHING)
    expect(resolvePointer(c, 'board_size.200')).toBe(NOTHING)
    expect(resolvePointer(c, '')).toBe(NOTHING)
    expect(resolvePointer(c, 'board_size.100.length')).toBe(NOTHING)
    expect(describePointer([1, 2])).toBe('Array(2)')
    expect(describePointer({})).toBe('Object { ... }')
    expect(describePointer(null)).toBe('null')
    expect(describePointer(false)).toBe('false')
  })
})

describe('settings-file editor changes', () => {
  it('sets, appends and replaces', () => {
    const c = { list: [1, 2], select_board: '清新.jfif' }
    expect(applyChange(c, 'select_board', '"竹排.png"', 'set')).toEqual({ ok: true, config: { list: [1, 2], select_board: '竹排.png' } })
    expect(applyChange(c, 'list', '3', 'push')).toEqual({ ok: true, config: { list: [1, 2, 3], select_board: '清新.jfif' } })
    expect(applyChange(c, 'list', '3', 'set')).toEqual({ ok: true, config: { list: 3, select_board: '清新.jfif' } })
    expect(applyChange(c, 'x\\.png', 'true', 'set')).toMatchObject({ ok: true, config: { 'x.png': true } })
    expect(applyChange(c, 'new.deep.key', '1', 'set')).toMatchObject({ ok: true, config: { new: { deep: { key: 1 } } } })
    expect(applyChange({ m: [[1], [2]] }, 'm.1.0', '5', 'set')).toEqual({ ok: true, config: { m: [[1], [5]] } })
    expect(c).toEqual({ list: [1, 2], select_board: '清新.jfif' }) // the original is untouched
  })

  it.each([
    [{ a: 5 }, 'a.b', '1', 'set', '路径冲突：[a] 已存在且不是对象，无法在其下创建子项'],
    [{ a: null }, 'a.b', '1', 'set', '路径冲突：[a] 已存在且不是对象，无法在其下创建子项'],
    [{ a: 1 }, '   ', '1', 'set', '请输入路径'],
    [{ list: 5 }, 'list', '1', 'push', null], // push applies only when the pointer is a list
    [{ list: [1] }, 'list.x.y', '1', 'set', '路径 [x] 不是数组下标，无法在数组中创建子项'],
    [{ list: [1] }, 'list.x', '1', 'set', '路径 [x] 不是数组下标，无法在数组中创建子项'],
    [{ m: [[1]] }, 'm.0.01', '1', 'set', '路径 [01] 不是数组下标，无法在数组中创建子项'],
    [{ font_size_config: {} }, 'font_size_config..x', '1', 'set', EMPTY_SEGMENT],
    [{ a: 1 }, '.a', '1', 'set', EMPTY_SEGMENT],
    [{ a: 1 }, 'a.', '1', 'set', EMPTY_SEGMENT],
  ] as const)('%j %s = %s (%s) -> %s', (config, path, value, mode, error) => {
    const r = applyChange(config as Record<string, unknown>, path, value, mode)
    if (error === null) expect(r.ok).toBe(true)
    else expect(r).toEqual({ ok: false, error })
  })

  it('creates missing list elements as objects, as the file will hold them', () => {
    const r = applyChange({ list: [1] }, 'list.2.a', '1', 'set')
    expect(r.ok && JSON.stringify(r.config)).toBe('{"list":[1,null,{"a":1}]}')
  })

  it.each([[5], [null], [[1, 2]], ['text']])('edits a file holding %j from an empty object', (content) => {
    expect(applyChange(content, 'a', '1', 'set')).toEqual({ ok: true, config: { a: 1 } })
    expect(applyChange(content, 'a', '1', 'push')).toEqual({ ok: true, config: { a: 1 } })
  })

  it('refuses values that are not JSON', () => {
    const r = applyChange({ a: 1 }, 'a', '竹排.png', 'set')
    expect(r).toEqual({ ok: false, error: 'JSON 格式错误（第 1 行第 1 列）：无效的值（字符串须加双引号）' })
  })

  it.each([
    ['{a: 1}', 1, 2, '属性名必须是双引号括起的字符串'],
    ['{\n  "a": 1,\n  "b" 2\n}', 3, 7, '属性名后缺少冒号'],
    ['[1, 2,]', 1, 7, '右方括号前多了一个逗号'],
    ['{"a": 1,}', 1, 9, '右花括号前多了一个逗号'],
    ['{"a": [1 2]}', 1, 10, '缺少逗号或右方括号'],
    ['"abc', 1, 5, '字符串缺少结尾的双引号'],
    ['"a\\q"', 1, 3, '无效的转义字符'],
    ["'x'", 1, 1, '字符串须用双引号，不能用单引号'],
    ['01', 1, 2, '无效的数字'],
    ['{"a": 1} x', 1, 10, '值的后面还有多余的内容'],
    ['{"a": ', 1, 7, '内容意外结束，缺少值'],
    ['  ', 1, 1, '内容为空'],
  ])('names the fault of %j with its place', (text, line, column, reason) => {
    expect(() => JSON.parse(text)).toThrow()
    expect(findJsonFault(text)).toEqual({ line, column, reason })
  })

  it('finds no fault in JSON', () => {
    for (const t of ['{"a": [1, -2.5e3, true, null, "\\u00e9\\n"], "b": {}}', '[]', '"x"', '0', ' {"a":1} '])
      expect(findJsonFault(t)).toBeNull()
  })
})
