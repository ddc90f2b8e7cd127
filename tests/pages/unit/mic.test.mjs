import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matchMic, DEFAULT_ID } from '../../../ui/shared/mic-finder.js';
import { micMenuModel, menuValue } from '../../../ui/shared/mic-picker.js';

const USB = { id: 'pulse:usb', label: 'USB Mic', isDefault: false };
const BUILTIN = { id: 'pulse:builtin', label: 'Built-in', isDefault: true };
const HEADSET = { id: 'pulse:headset', label: 'Headset', isDefault: false };
const TWIN = { id: 'pulse:usb-2', label: 'USB Mic', isDefault: false };

test('DEFAULT_ID', () => {
  assert.equal(DEFAULT_ID, 'default');
});

test('matchMic: same id first, then the first exact non-empty label', () => {
  const list = [BUILTIN, USB, TWIN, HEADSET];
  const cases = [
    ['no choice', null, list, null],
    ['empty list', { id: USB.id, label: USB.label }, [], null],
    ['no list', { id: USB.id, label: USB.label }, undefined, null],
    ['by id', { id: TWIN.id, label: 'USB Mic' }, list, TWIN],
    ['id beats label', { id: HEADSET.id, label: 'USB Mic' }, list, HEADSET],
    ['by label when the id changed', { id: 'pulse:gone', label: 'USB Mic' }, list, USB],
    ['label must be exact', { id: 'pulse:gone', label: 'usb mic' }, list, null],
    ['empty label never matches', { id: 'pulse:gone', label: '' }, [{ id: 'x', label: '' }], null],
    ['no label, unknown id', { id: 'pulse:gone' }, list, null],
    ['no id does not match records without one', { label: '' }, [{ label: '' }], null],
  ];
  for (const [name, choice, mics, want] of cases) assert.equal(matchMic(choice, mics), want, name);
});

test('the menu: Automatic first, then the devices that are not the default', () => {
  const cases = [
    ['default with a name', [BUILTIN, USB], null, null,
      [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], ''],
    ['default without a name', [{ id: 'd', label: '', isDefault: true }, USB], null, null,
      [['', 'Automatic'], [USB.id, 'USB Mic']], ''],
    ['no default at all', [USB], null, null, [['', 'Automatic'], [USB.id, 'USB Mic']], ''],
    ['unnamed devices count the default', [BUILTIN, { id: 'a', label: '', isDefault: false }, { id: 'b', isDefault: false }], null, null,
      [['', 'Automatic (Built-in)'], ['a', 'Microphone 2'], ['b', 'Microphone 3']], ''],
    ['saved choice found by label', [BUILTIN, USB], { id: 'pulse:old', label: 'USB Mic' }, null,
      [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], USB.id],
    ['saved choice gone while the list has labels', [BUILTIN, USB], { id: 'pulse:gone', label: 'Gone' }, null,
      [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], ''],
    ['saved choice gone and nothing named: kept as its own option', [{ id: 'x', label: '', isDefault: true }],
      { id: 'pulse:gone', label: 'Gone' }, null, [['', 'Automatic'], ['pulse:gone', 'Gone']], 'pulse:gone'],
    ['the id in use wins over the choice', [BUILTIN, USB, HEADSET], { id: USB.id, label: USB.label }, HEADSET.id,
      [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic'], [HEADSET.id, 'Headset']], HEADSET.id],
    ['the default in use shows Automatic', [BUILTIN, USB], { id: USB.id, label: USB.label }, BUILTIN.id,
      [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], ''],
  ];
  for (const [name, list, choice, inUse, options, value] of cases) {
    const model = micMenuModel(list, choice, inUse);
    assert.deepEqual(model.options, options, name);
    assert.equal(model.value, value, name);
  }
  const kept = micMenuModel([], { id: 'pulse:gone', label: 'Gone' });
  assert.deepEqual(kept.mics, [{ id: 'pulse:gone', label: 'Gone', isDefault: false }]);
  const list = [BUILTIN, USB];
  micMenuModel(list, { id: 'x', label: 'y' });
  assert.deepEqual(list, [BUILTIN, USB], 'the source list is not changed');
});

test('menuValue: Automatic for no id, "default", unknown ids and the default record', () => {
  const mics = [BUILTIN, USB];
  const cases = [[null, ''], ['', ''], [DEFAULT_ID, ''], ['pulse:unknown', ''], [BUILTIN.id, ''], [USB.id, USB.id]];
  for (const [id, want] of cases) assert.equal(menuValue(mics, id), want, String(id));
});
