import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  ColorPicker,
  GRADIENTS,
  PALETTE,
  gradientSwatchStyle,
  parseHexColor,
  selectedSwatch,
  swatchStyle,
  type ColorPickerProps,
  type Rgb,
} from '../src/components/controls/color_picker';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

describe('hex colour text', () => {
  it.each([
    [' #A3e635 ', [163, 230, 53]],
    ['a3e635', [163, 230, 53]],
    ['#000000', [0, 0, 0]],
    ['\t#FFFFFF\n', [255, 255, 255]],
    ['##a3e635', null],
    ['#a3e63', null],
    ['#a3e6355', null],
    ['#fff', null],
    ['#12g456', null],
    ['', null],
    ['#a3e63é', null],
    ['#１２３４５６', null],
  ] as const)('%j reads as %j', (text, rgb) => expect(parseHexColor(text)).toEqual(rgb));
});

describe('swatch rules', () => {
  const dark: Rgb = [26, 26, 26];
  it.each([
    ['a palette colour without custom text', [26, 26, 26] as Rgb, null, false, null, { palette: 2, gradient: null }],
    ['a custom colour equal to a palette colour', dark, '#1a1a1a', false, null, { palette: null, gradient: null }],
    ['a gradient pair', [220, 38, 38] as Rgb, null, true, [6, 182, 212] as Rgb, { palette: null, gradient: 4 }],
    ['a gradient end while the row is hidden', [220, 38, 38] as Rgb, null, false, [6, 182, 212] as Rgb, { palette: 4, gradient: null }],
    ['a gradient pair that is no table pair', [220, 38, 38] as Rgb, null, true, [0, 0, 0] as Rgb, { palette: null, gradient: null }],
    ['a colour off the palette', [1, 2, 3] as Rgb, null, false, null, { palette: null, gradient: null }],
  ])('%s', (_what, color, custom, showGradients, end, expected) =>
    expect(selectedSwatch(color, custom, showGradients, end)).toEqual(expected),
  );

  it('outlines only the dark swatch; the selected one glows in its own colour', () => {
    expect(swatchStyle(dark, true)).toBe(
      'width:30px;height:30px;background:rgb(26,26,26);border:2px solid #fff;border-radius:10px;box-shadow:0 0 8px rgba(26,26,26,0.7);cursor:pointer;flex-shrink:0;',
    );
    expect(PALETTE.filter((c) => swatchStyle(c, false).includes('rgba(255,255,255,0.35)'))).toEqual([dark]);
    expect(gradientSwatchStyle(GRADIENTS[9][0], GRADIENTS[9][1], true)).toBe(
      'width:30px;height:30px;border:2px solid #fff;border-radius:10px;box-shadow:0 0 8px rgba(251,146,60,0.5);cursor:pointer;flex-shrink:0;background:linear-gradient(135deg, rgb(251,146,60), rgb(79,70,229));background-size:200% 200%;animation:gradient-shift 4s ease infinite;',
    );
  });
});

describe('ColorPicker', () => {
  type Call = ['change', Rgb, string | null] | ['gradient', readonly [Rgb, Rgb] | null];
  const mount = (props: Partial<ColorPickerProps>, withGradient = true) => {
    const calls: Call[] = [];
    const full: ColorPickerProps = {
      color: [38, 38, 58],
      on_change: (c, h) => calls.push(['change', c, h]),
      ...(withGradient ? { on_gradient_change: (p) => calls.push(['gradient', p]) } : {}),
      ...props,
    };
    act(() => render(<ColorPicker {...full} />, root));
    return calls;
  };
  const buttons = () => [...root.querySelectorAll('button')];
  const textField = () => root.querySelector('input[type="text"]') as HTMLInputElement;
  const type = (el: HTMLInputElement, value: string) =>
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('reports picks in order: swatch, gradient swatch, typed text, native input', () => {
    const calls = mount({ show_gradient_palette: true });
    expect(buttons()).toHaveLength(24);
    act(() => buttons()[3].click());
    act(() => buttons()[12 + 9].click());
    type(textField(), ' #A3e635 ');
    type(root.querySelector('input[type="color"]') as HTMLInputElement, '#00ff00');
    expect(calls).toEqual([
      ['gradient', null],
      ['change', [220, 183, 122], null],
      ['change', [251, 146, 60], null],
      ['gradient', [[251, 146, 60], [79, 70, 229]]],
      ['gradient', null],
      ['change', [163, 230, 53], '#a3e635'],
      ['gradient', null],
      ['change', [0, 255, 0], '#00ff00'],
    ]);
  });

  it('text that does not parse calls nothing and stays as typed', () => {
    const calls = mount({});
    for (const t of ['#fff', '#12g456', '']) {
      type(textField(), t);
      expect(textField().value).toBe(t);
    }
    expect(calls).toEqual([]);
  });

  it('without a gradient callback, solid picks still report; without the flag there is no gradient row', () => {
    const calls = mount({}, false);
    expect(buttons()).toHaveLength(12);
    act(() => buttons()[0].click());
    expect(calls).toEqual([['change', [47, 126, 137], null]]);
  });

  it('the field follows the owner’s custom text when it changes, and empties when it goes', () => {
    mount({ custom_hex: null });
    expect(textField().value).toBe('');
    type(textField(), '#ABCDEF');
    mount({ custom_hex: '#abcdef', color: [171, 205, 239] });
    expect(textField().value).toBe('#abcdef');
    expect((root.querySelector('input[type="color"]') as HTMLInputElement).value).toBe('#abcdef');
    mount({ custom_hex: null, color: [26, 26, 26] });
    expect(textField().value).toBe('');
    expect((root.querySelector('input[type="color"]') as HTMLInputElement).value).toBe('#1a1a1a');
    expect(buttons()[2].getAttribute('style')).toContain('2px solid #fff');
  });

  it('an owner\'s answer to an earlier key does not overwrite the keys typed since', () => {
    // The owner stores each pick through the program, whose answer comes back a moment later.
    mount({ custom_hex: '#000000', color: [0, 0, 0] });
    textField().focus();
    type(textField(), '#12ab9f');
    type(textField(), '#12ab9');
    type(textField(), '#12ab92');
    mount({ custom_hex: '#12ab9f', color: [18, 171, 159] });
    expect(textField().value).toBe('#12ab92');
    // The answer to the last key is the typed colour: the field takes its normalised form.
    type(textField(), '#12AB92');
    mount({ custom_hex: '#12ab92', color: [18, 171, 146] });
    expect(textField().value).toBe('#12ab92');
    // Once the field is left, a new colour from the owner shows in it.
    textField().blur();
    mount({ custom_hex: '#ffffff', color: [255, 255, 255] });
    expect(textField().value).toBe('#ffffff');
  });

  it('keys typed into the field do not reach the window', () => {
    mount({});
    let reached = 0;
    root.addEventListener('keydown', () => reached++);
    textField().dispatchEvent(new KeyboardEvent('keydown', { key: 'k', bubbles: true }));
    expect(reached).toBe(0);
  });
});
