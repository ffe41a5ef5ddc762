/*
 * Browser side of the web interface: a small connection manager for the
 * components' background posts (YAHOO.util.Connect), the date picker's
 * helpers (fnResetDays, fnResetEndDate) and the settings page's tabs
 * (fnSettings) and import window.
 */

var YAHOO = window.YAHOO || {};
YAHOO.util = YAHOO.util || {};

/*
 * The part of YUI's connection manager the pages use: initHeader sets a
 * header for the next request, asyncRequest sends it in the background and
 * calls callback.success or callback.failure with a response object.
 */
YAHOO.util.Connect = YAHOO.util.Connect || (function () {
  var pending = {};
  var transactionId = 0;
  // Headers the browser sets itself; setting them from a script fails.
  var browserHeaders = { 'content-length': true, 'connection': true, 'host': true };

  function responseOf(id, xhr, callback) {
    return {
      tId: id,
      status: xhr.status,
      statusText: xhr.statusText,
      responseText: xhr.responseText,
      responseXML: xhr.responseXML,
      getResponseHeader: function (name) { return xhr.getResponseHeader(name); },
      getAllResponseHeaders: xhr.getAllResponseHeaders(),
      argument: callback ? callback.argument : undefined
    };
  }

  function notify(callback, name, response) {
    if (!callback || typeof callback[name] !== 'function') {
      return;
    }
    callback[name].call(callback.scope || window, response);
  }

  return {
    initHeader: function (name, value) {
      pending[name] = String(value);
    },

    resetDefaultHeaders: function () {
      pending = {};
    },

    asyncRequest: function (method, uri, callback, postData) {
      var id = ++transactionId;
      var xhr = new XMLHttpRequest();
      var headers = pending;
      pending = {};
      xhr.open(method, uri, true);
      for (var name in headers) {
        if (Object.prototype.hasOwnProperty.call(headers, name) &&
            !browserHeaders[name.toLowerCase()]) {
          xhr.setRequestHeader(name, headers[name]);
        }
      }
      if (callback && callback.timeout > 0) {
        xhr.timeout = callback.timeout;
      }
      xhr.onreadystatechange = function () {
        if (xhr.readyState !== 4) {
          return;
        }
        var ok = (xhr.status >= 200 && xhr.status < 300) || xhr.status === 304;
        notify(callback, ok ? 'success' : 'failure', responseOf(id, xhr, callback));
      };
      xhr.send(postData === undefined ? null : postData);
      return { tId: id, conn: xhr };
    }
  };
}());

/* Days of a month (1-12) of a year. */
function fnDaysInMonth(month, year) {
  return new Date(Number(year), Number(month), 0).getDate();
}

/*
 * Gives a day select as many days as the month has, keeping the chosen day
 * where the month still has it and choosing the last day otherwise.
 */
function fnResetDays(daySelect, month, year) {
  if (!daySelect || !daySelect.options) {
    return;
  }
  var days = fnDaysInMonth(month, year);
  if (!(days >= 28 && days <= 31)) {
    return;
  }
  var chosen = Number(daySelect.value) || 1;
  while (daySelect.options.length > days) {
    daySelect.remove(daySelect.options.length - 1);
  }
  while (daySelect.options.length < days) {
    var day = String(daySelect.options.length + 1);
    daySelect.add(new Option(day, day));
  }
  daySelect.value = String(Math.min(chosen, days));
}

/* The date pickers of a form: selects named <prefix>Day, Month and Year. */
function fnDatePickers(form) {
  var pickers = [];
  if (!form || !form.elements) {
    return pickers;
  }
  for (var i = 0; i < form.elements.length; ++i) {
    var name = form.elements[i].name || '';
    if (name.length > 3 && name.slice(-3) === 'Day') {
      var prefix = name.slice(0, -3);
      var month = form.elements[prefix + 'Month'];
      var year = form.elements[prefix + 'Year'];
      if (month && year) {
        pickers.push({ day: form.elements[i], month: month, year: year });
      }
    }
  }
  return pickers;
}

function fnPickerValue(picker) {
  return Number(picker.year.value) * 10000 + Number(picker.month.value) * 100 +
      Number(picker.day.value);
}

/*
 * In a form with a start and an end date (its first and second date
 * picker), moves the end date up to the start date when it lies before it.
 */
function fnResetEndDate(form) {
  var pickers = fnDatePickers(form);
  if (pickers.length < 2) {
    return;
  }
  var start = pickers[0];
  var end = pickers[1];
  if (fnPickerValue(end) >= fnPickerValue(start)) {
    return;
  }
  end.year.value = start.year.value;
  end.month.value = start.month.value;
  fnResetDays(end.day, end.month.value, end.year.value);
  end.day.value = start.day.value;
}

var fnPasswordFieldNames = ['setusrpasswordold', 'setusrpassword', 'setusrpassword2'];

/*
 * Leaves the password fields out of a post while all of them are empty: an
 * empty new password is refused, and most posts of the settings form do not
 * change the password.
 */
function fnHoldEmptyPasswords(form) {
  var fields = [];
  var typed = false;
  for (var i = 0; i < fnPasswordFieldNames.length; ++i) {
    var field = form.elements[fnPasswordFieldNames[i]];
    if (field) {
      fields.push(field);
      typed = typed || field.value !== '';
    }
  }
  for (var j = 0; j < fields.length; ++j) {
    fields[j].disabled = !typed;
  }
}

function fnReleasePasswords(form) {
  for (var i = 0; i < fnPasswordFieldNames.length; ++i) {
    var field = form.elements[fnPasswordFieldNames[i]];
    if (field) {
      field.disabled = false;
    }
  }
}

function fnSettingsForm() {
  return document.forms.frmusersettings;
}

/*
 * Shows the settings page of an area: posts the settings form with them.
 * Tabs call it from "javascript:" links, so it returns nothing: a returned
 * value could replace the page.
 */
function fnSettings(area, page) {
  var form = fnSettingsForm();
  if (!form) {
    return;
  }
  form.elements.area.value = area;
  form.elements.page.value = page;
  form.submit();
}

/* Opens the address import in a window of its own. */
function fnAddressImport(form) {
  var address = form.action.split('?')[0] + '?action=addressimport';
  var opened = window.open(address, 'addressimport',
      'width=520,height=560,resizable=yes,scrollbars=yes');
  if (opened) {
    opened.focus();
  }
  return false;
}

/*
 * The settings form is posted by its buttons, by the tabs and by the import
 * window when it closes (through form.submit(), which skips onsubmit); every
 * way holds back empty password fields.
 */
function fnPrepareSettingsForm() {
  var form = fnSettingsForm();
  if (!form || form.fnPrepared) {
    return;
  }
  form.fnPrepared = true;
  var submitForm = HTMLFormElement.prototype.submit;
  form.submit = function () {
    fnHoldEmptyPasswords(form);
    submitForm.call(form);
  };
  form.addEventListener('submit', function () {
    fnHoldEmptyPasswords(form);
  });
  // A page shown again from the history has its fields back.
  window.addEventListener('pageshow', function () {
    fnReleasePasswords(form);
  });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', fnPrepareSettingsForm);
} else {
  fnPrepareSettingsForm();
}
