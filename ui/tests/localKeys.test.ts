import { beforeEach, describe, expect, it } from 'vitest'
import {
  LOCAL_KEYS, analysisSplit, autoplayTime, browserContentMode, browserTreeWidth, libraryTheme,
  libraryViewMode, saveAnalysisSplit,
} from '@/settings/localKeys'

beforeEach(() => localStorage.clear())

describe('local-storage keys', () => {
  it('takes the library view from local storage first, else copies the store value', () => {
    expect(libraryViewMode('tree')).toBe('tree')
    expect(localStorage.getItem(LOCAL_KEYS.viewMode)).toBe('tree')
    expect(libraryViewMode('icon')).toBe('tree')
    localStorage.clear()
    expect(libraryViewMode('bogus')).toBe('list')
  })

  it.each([[null, 240], ['100', 170], ['300', 300], ['900', 480], ['wide', 240]])(
    'tree width %j reads as %d', (stored, width) => {
      if (stored !== null) localStorage.setItem(LOCAL_KEYS.browserTreeWidth, stored)
      expect(browserTreeWidth()).toBe(width)
    })

  it('reads the other mirrors with their defaults', () => {
    expect(libraryTheme()).toBe('paper')
    localStorage.setItem(LOCAL_KEYS.fmTheme, 'bamboo')
    expect(libraryTheme()).toBe('bamboo')
    expect(browserContentMode()).toBe('list')
    localStorage.setItem(LOCAL_KEYS.browserContentMode, 'icon')
    expect(browserContentMode()).toBe('icon')
    expect(autoplayTime()).toBe(1000)
    localStorage.setItem(LOCAL_KEYS.autoplayTime, '1500')
    expect(autoplayTime()).toBe(1500)
  })

  it('keeps the analysis split as a percentage with two decimals, accepted within 10..80', () => {
    saveAnalysisSplit(false, 43.256)
    expect(localStorage.getItem('analysis_split_value')).toBe('43.26%')
    expect(analysisSplit(false)).toBe(43.26)
    saveAnalysisSplit(true, 90)
    expect(localStorage.getItem('analysis_split_value:immersive')).toBe('90.00%')
    expect(analysisSplit(true)).toBeNull()
  })
})
