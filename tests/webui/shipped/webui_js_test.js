// Runs webui/wwwroot/scr/webui.js against small stand-ins for the browser's
// objects: the component ajax post as the pages write it, the date picker
// helpers and the settings form.
'use strict';
const assert = require('assert');
const fs = require('fs');
const vm = require('vm');

const source = fs.readFileSync(process.argv[2], 'utf8');

class FakeRequest {
  constructor() { this.headers = {}; this.readyState = 0; FakeRequest.made.push(this); }
  open(method, uri, async) { this.method = method; this.uri = uri; this.async = async; }
  setRequestHeader(name, value) {
    if (name.toLowerCase() === 'content-length') throw new Error('refused header ' + name);
    this.headers[name] = value;
  }
  send(body) { this.body = body; }
  getResponseHeader() { return null; }
  getAllResponseHeaders() { return ''; }
  finish(status) {
    this.readyState = 4;
    this.status = status;
    this.responseText = 'page';
    this.onreadystatechange();
  }
}
FakeRequest.made = [];

class FakeSelect {
  constructor(count, chosen) {
    this.options = [];
    for (let i = 1; i <= count; ++i) this.options.push({ value: String(i), text: String(i) });
    this.selected = String(chosen);
  }
  get value() { return this.selected; }
  set value(v) { this.selected = this.options.some((o) => o.value === v) ? v : ''; }
  remove(index) { this.options.splice(index, 1); }
  add(option) { this.options.push(option); }
}

function Option(text, value) { this.text = text; this.value = value; }

function makeForm(fields) {
  const form = { elements: Object.assign([], fields), listeners: {}, submitted: [] };
  for (const [name, field] of Object.entries(fields)) {
    field.name = name;
    form.elements.push(field);
  }
  form.addEventListener = (type, fn) => { form.listeners[type] = fn; };
  return form;
}

function load(forms) {
  const posted = [];
  function HTMLFormElement() {}
  HTMLFormElement.prototype.submit = function () {
    posted.push(Object.fromEntries(['setusrpasswordold', 'setusrpassword', 'setusrpassword2']
        .filter((n) => this.elements[n]).map((n) => [n, this.elements[n].disabled])));
  };
  const windowListeners = {};
  const context = {
    XMLHttpRequest: FakeRequest,
    Option,
    HTMLFormElement,
    document: { readyState: 'complete', forms: forms || {}, addEventListener() {} },
    addEventListener: (type, fn) => { windowListeners[type] = fn; },
    open: (address, name) => { context.opened = [address, name]; return { focus() {} }; },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  context.posted = posted;
  context.windowListeners = windowListeners;
  return context;
}

function testAjaxPost() {
  const page = load();
  // The script block of a component named "news", with prefix "/p" and session "S1".
  vm.runInContext(
      'var fnAJAXCallback = {success: function(o) {},failure: function(o) {}};\r\n' +
      "function newsajax(sAct,sPrm)\r\n{\r\nsURL='/p/?secureid=S1&ajax=true';\r\n" +
      "sPost='acomp=wmel&act='+sAct+'&prm='+sPrm;\r\n" +
      'YAHOO.util.Connect.initHeader("Content-length",sPost.length);' +
      'YAHOO.util.Connect.initHeader("Content-Type","application/x-www-form-urlencoded");' +
      "var transaction = YAHOO.util.Connect.asyncRequest('POST', sURL, fnAJAXCallback, sPost);\r\n" +
      ' return false; }\r\n', page);
  FakeRequest.made.length = 0;
  assert.strictEqual(vm.runInContext("newsajax('SZE','max')", page), false);
  assert.strictEqual(FakeRequest.made.length, 1);
  const request = FakeRequest.made[0];
  assert.strictEqual(request.method, 'POST');
  assert.strictEqual(request.uri, '/p/?secureid=S1&ajax=true');
  assert.strictEqual(request.async, true);
  assert.strictEqual(request.body, 'acomp=wmel&act=SZE&prm=max');
  assert.deepStrictEqual(request.headers, { 'Content-Type': 'application/x-www-form-urlencoded' });
  request.finish(200);

  // Callbacks by status; headers of one request do not stick to the next.
  const seen = [];
  page.callback = { success: (o) => seen.push(['ok', o.status, o.tId, o.argument]),
    failure: (o) => seen.push(['failed', o.status]), argument: 'a' };
  vm.runInContext("YAHOO.util.Connect.asyncRequest('GET', '/x', callback)", page);
  const second = FakeRequest.made[1];
  assert.deepStrictEqual(second.headers, {});
  assert.strictEqual(second.body, null);
  second.finish(204);
  vm.runInContext("YAHOO.util.Connect.asyncRequest('GET', '/y', callback)", page);
  FakeRequest.made[2].finish(500);
  assert.deepStrictEqual(seen, [['ok', 204, 2, 'a'], ['failed', 500]]);
}

function testResetDays() {
  const page = load();
  const cases = [
    // days shown, chosen day, month, year, days wanted, day chosen after
    [31, 31, '2', '2024', 29, '29'],
    [31, 15, '2', '2023', 28, '15'],
    [28, 28, '3', '2023', 31, '28'],
    [30, 30, '12', '1999', 31, '30'],
    [31, 31, '4', '2038', 30, '30'],
  ];
  for (const [shown, chosen, month, year, days, after] of cases) {
    const select = new FakeSelect(shown, chosen);
    page.fnResetDays(select, month, year);
    assert.strictEqual(select.options.length, days, `${month}/${year}`);
    assert.deepStrictEqual(select.options.map((o) => o.value),
        Array.from({ length: days }, (_, i) => String(i + 1)));
    assert.strictEqual(select.value, after, `${month}/${year}`);
  }
  // A month that is not a number leaves the select alone.
  const select = new FakeSelect(31, 5);
  page.fnResetDays(select, 'x', '2024');
  assert.strictEqual(select.options.length, 31);
  page.fnResetDays(undefined, '1', '2024');
}

function picker(day, month, year) {
  return [new FakeSelect(31, day), new FakeSelect(12, month), new FakeSelect(69, year)];
}

function testResetEndDate() {
  const page = load();
  const [sd, sm, sy] = picker(20, 3, 2024);
  const [ed, em, ey] = picker(31, 1, 2024);
  ey.options = Array.from({ length: 69 }, (_, i) => ({ value: String(1970 + i) }));
  sy.options = ey.options.slice();
  sy.value = '2024';
  ey.value = '2024';
  const form = makeForm({ startDay: sd, startMonth: sm, startYear: sy, endDay: ed, endMonth: em, endYear: ey });
  page.fnResetEndDate(form);
  assert.deepStrictEqual([ed.value, em.value, ey.value], ['20', '3', '2024']);
  // An end after the start stays.
  em.value = '9';
  page.fnResetEndDate(form);
  assert.deepStrictEqual([ed.value, em.value], ['20', '9']);
  // One picker alone, or no form, changes nothing.
  page.fnResetEndDate(makeForm({ startDay: sd, startMonth: sm, startYear: sy }));
  page.fnResetEndDate(undefined);
}

function testSettingsForm() {
  const field = () => ({ value: '', disabled: false });
  const form = makeForm({ area: field(), page: field(), setusrpasswordold: field(),
    setusrpassword: field(), setusrpassword2: field() });
  form.action = 'http://127.0.0.1:8080/p/?old=1';
  const page = load({ frmusersettings: form });

  // A tab posts the form with the area and page; empty passwords stay out.
  assert.strictEqual(page.fnSettings('mail', '2'), undefined);
  assert.strictEqual(form.elements.area.value, 'mail');
  assert.strictEqual(form.elements.page.value, '2');
  assert.deepStrictEqual(page.posted.pop(),
      { setusrpasswordold: true, setusrpassword: true, setusrpassword2: true });

  // The import window's form.submit(): typed passwords go with the post.
  page.windowListeners.pageshow();
  form.elements.setusrpassword.value = 'new';
  form.submit();
  assert.deepStrictEqual(page.posted.pop(),
      { setusrpasswordold: false, setusrpassword: false, setusrpassword2: false });

  // A button's post runs the submit listener.
  form.elements.setusrpassword.value = '';
  form.listeners.submit();
  assert.strictEqual(form.elements.setusrpasswordold.disabled, true);
  page.windowListeners.pageshow();
  assert.strictEqual(form.elements.setusrpasswordold.disabled, false);

  assert.strictEqual(page.fnAddressImport(form), false);
  assert.deepStrictEqual(page.opened, ['http://127.0.0.1:8080/p/?action=addressimport', 'addressimport']);

  // Without the form the tabs do nothing.
  assert.strictEqual(load({}).fnSettings('settings', '1'), undefined);
}

testAjaxPost();
testResetDays();
testResetEndDate();
testSettingsForm();
console.log('webui.js: all checks passed');
