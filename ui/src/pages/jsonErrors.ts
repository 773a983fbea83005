// Where and why a text is not JSON, in our own words: JSON.parse does the parsing, and when it
// refuses, this scanner walks the text by the JSON grammar to the first fault and names it
// with its line and column (the engine's own messages are English and differ per engine).

export interface JsonFault { line: number; column: number; reason: string }

class Fault extends Error {
  constructor(readonly at: number, readonly reason: string) {
    super(reason)
  }
}

export function findJsonFault(text: string): JsonFault | null {
  let i = 0
  const fail = (reason: string, at = i): never => {
    throw new Fault(at, reason)
  }
  const end = () => i >= text.length
  const ws = () => {
    while (!end() && ' \t\n\r'.includes(text[i])) i++
  }
  const expectEnd = (what: string) => {
    if (end()) fail('内容意外结束，缺少' + what)
  }
  const string = () => {
    i++ // opening quote
    for (;;) {
      if (end()) fail('字符串缺少结尾的双引号')
      const c = text[i]
      if (c === '"') return void i++
      if (c === '\\') {
        const e = text[i + 1]
        if (e === 'u') {
          if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) fail('无效的 \\u 转义，须为 4 位十六进制数')
          i += 6
        } else if (e !== undefined && '"\\/bfnrt'.includes(e)) i += 2
        else fail('无效的转义字符')
      } else if (c < ' ') fail('字符串中不能直接包含换行或控制字符')
      else i++
    }
  }
  const number = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i))
    if (!m || m[0] === '-' || m[0] === '') fail('无效的数字')
    i += m![0].length
    if (!end() && /[0-9.eE+-]/.test(text[i])) fail('无效的数字')
  }
  const value = (): void => {
    ws()
    expectEnd('值')
    const c = text[i]
    if (c === '{') {
      i++
      ws()
      if (text[i] === '}') return void i++
      for (;;) {
        ws()
        expectEnd('属性名')
        if (text[i] === '}') fail('右花括号前多了一个逗号')
        if (text[i] !== '"') fail('属性名必须是双引号括起的字符串')
        string()
        ws()
        expectEnd('冒号')
        if (text[i] !== ':') fail('属性名后缺少冒号')
        i++
        value()
        ws()
        expectEnd('逗号或右花括号')
        if (text[i] === ',') {
          i++
          continue
        }
        if (text[i] === '}') return void i++
        fail('缺少逗号或右花括号')
      }
    }
    if (c === '[') {
      i++
      ws()
      if (text[i] === ']') return void i++
      for (;;) {
        ws()
        if (text[i] === ']') fail('右方括号前多了一个逗号')
        value()
        ws()
        expectEnd('逗号或右方括号')
        if (text[i] === ',') {
          i++
          continue
        }
        if (text[i] === ']') return void i++
        fail('缺少逗号或右方括号')
      }
    }
    if (c === '"') return string()
    if (c === '-' || (c >= '0' && c <= '9')) return number()
    for (const word of ['true', 'false', 'null'])
      if (text.startsWith(word, i)) {
        i += word.length
        return
      }
    fail(c === "'" ? '字符串须用双引号，不能用单引号' : '无效的值（字符串须加双引号）')
  }
  try {
    ws()
    if (end()) return { line: 1, column: 1, reason: '内容为空' }
    value()
    ws()
    if (!end()) fail('值的后面还有多余的内容')
    return null
  } catch (e) {
    if (!(e instanceof Fault)) throw e
    const before = text.slice(0, e.at).split('\n')
    return { line: before.length, column: before[before.length - 1].length + 1, reason: e.reason }
  }
}

export const jsonFaultText = (f: JsonFault) => `JSON 格式错误（第 ${f.line} 行第 ${f.column} 列）：${f.reason}`

// JSON.parse with our own error text.
export function parseJson(text: string): { ok: true; value: unknown } | { ok: false; error: string } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    const f = findJsonFault(text)
    return { ok: false, error: f ? jsonFaultText(f) : 'JSON 格式错误' }
  }
}
