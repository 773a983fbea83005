// The manager's colour themes: id, label and the three swatch colours of its chip. The page's
// colour variables per theme are in themes.css.
import { fmTheme } from '@/settings/keys'

export const THEMES = [
  { id: 'paper', label: '纸色', swatch: ['#efe6d0', '#9a7042', '#5a4630'] },
  { id: 'ice', label: '冰色雪国', swatch: ['#e8f3fb', '#5fa8d3', '#2f6f92'] },
  { id: 'night', label: '清幽星空', swatch: ['#1b2440', '#5b7fd4', '#dfe6f5'] },
  { id: 'salt-lychee', label: '海盐粉荔', swatch: ['#fff0f3', '#c34f79', '#b9dfeb'] },
  { id: 'mung-sorbet', label: '绿豆冰沙', swatch: ['#f2f6df', '#52723c', '#d5e4ae'] },
  { id: 'celadon', label: '青瓷', swatch: ['#eaf3ee', '#4f7f6a', '#2f5a49'] },
  { id: 'apricot', label: '杏绢', swatch: ['#f5e9df', '#a85d45', '#49372f'] },
  { id: 'bamboo', label: '墨竹', swatch: ['#172824', '#80b5a0', '#e1ebe4'] },
] as const

export const themeOf = (id: unknown) => THEMES.find((t) => t.id === fmTheme(id))!
