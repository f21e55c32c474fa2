/* palvexctl.js: the browser control for a web page, through palvexbridge.
 *
 * The bridge serves this script. It turns the page's control element into the
 * control: every method of the control is a method of the element that returns
 * a promise of its result; the properties result, action, RegistrationNo and
 * fingerprint read at once (as the last answer or event left them) and write
 * through to the control; events arrive as DOM events of the element with the
 * control's event names (OnRegister, OnVerify, ...), through attachEvent, or
 * to global functions named <element id>_<event name>.
 *
 *   <object id="Palvexctl1" data-palvexctl></object>
 *   <script src="http://127.0.0.1:PORT/palvexctl.js" data-token="TOKEN"></script>
 *
 * The token is the bridge's (it prints it at start); it may also come with the
 * page's address as "#token=...", or to PalvexCtl.attach(element, {token}).
 * Calls run one after another in the order the page makes them. A call the
 * control refuses rejects its promise with an error whose `status` names the
 * reason (a property the control refuses keeps its value); the control's
 * message boxes go to options.onMessageBox (by default window.alert).
 *
 * The element shows the control's area as the control draws it: its picture
 * until the first capture, then the captured image, stretched over the
 * element. It is drawn when the control is ready, when the element changes
 * size, after OnRegister, OnIdentify and OnVerify, and on palvexctlDraw().
 * palvexctlPropertyPage() gives the control's property page ({caption,
 * texts, ...}); palvexctlShowPropertyPage() shows it in a dialog.
 */
(function () {
  'use strict';
  const MEMBERS = /*MEMBERS*/[];
  const EVENTS = /*EVENTS*/[];
  const script = document.currentScript;
  const BRIDGE = script && script.src ? new URL(script.src, location.href).origin : location.origin;
  const TOKEN_HEADER = 'X-Palvexctl-Token';

  function pageToken() {
    if (script && script.dataset && script.dataset.token) return script.dataset.token;
    const m = /(?:^#|[#&])(?:palvexctl-)?token=([0-9a-fA-F]+)/.exec(location.hash);
    return m ? m[1] : '';
  }

  function toArgument(v) {
    if (v === undefined) return null;
    if (v instanceof ArrayBuffer) return Array.from(new Uint8Array(v));
    if (ArrayBuffer.isView(v)) return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
    return v;
  }

  class CallError extends Error {
    constructor(member, answer) {
      super(member + ': ' + (answer.error || answer.status));
      this.name = 'PalvexCtlError';
      this.status = answer.status;
      this.messages = answer.messages || [];
      this.answer = answer;
    }
  }

  function attach(element, options) {
    options = options || {};
    if (typeof element === 'string') element = document.getElementById(element);
    if (!element) return Promise.reject(new Error('palvexctl: no control element'));
    if (element.palvexctlReady) return element.palvexctlReady;
    const base = options.bridge || BRIDGE;
    const headers = {'Content-Type': 'application/json'};
    headers[TOKEN_HEADER] = options.token || pageToken();
    const props = {result: '', action: '', RegistrationNo: '', fingerprint: ''};
    const state = {session: null, seq: 0, closed: false};
    const showBox = options.onMessageBox || function (text) { window.alert(text); };

    function post(path, body, extra) {
      return fetch(base + path, Object.assign({
        method: 'POST', headers: headers, mode: 'cors', credentials: 'omit', cache: 'no-store',
        body: JSON.stringify(body === undefined ? {} : body)
      }, extra || {}));
    }
    function sessionPath(what) { return '/palvexctl/session/' + state.session + '/' + what; }
    function takeProperties(p) {
      if (!p) return;
      props.result = p.result;
      props.action = p.action;
      props.RegistrationNo = p.RegistrationNo;
    }
    async function answerOf(response) {
      try {
        return await response.json();
      } catch (e) {
        return {status: 'http-' + response.status, error: response.statusText};
      }
    }

    // Calls go one after another, each after the session exists.
    let queue = (async function () {
      const answer = await answerOf(await post('/palvexctl/session'));
      if (answer.status !== 'ok') throw new CallError('session', answer);
      state.session = answer.session;
    })();
    const ready = queue.then(function () { stream(); return element; });
    function enqueue(work) {
      const run = queue.then(work);
      queue = run.catch(function () {});
      return run;
    }

    function call(name, args) {
      return enqueue(async function () {
        const response = await post(sessionPath('call'), {member: name, args: args.map(toArgument)});
        const answer = await answerOf(response);
        // Properties of a call that ended before an event already seen are older than it.
        if (answer.seq === undefined || answer.seq >= state.seq) takeProperties(answer.properties);
        for (const text of answer.messages || []) showBox(text);
        if (answer.status !== 'ok') throw new CallError(name, answer);
        return Array.isArray(answer.result) ? new Uint8Array(answer.result) : answer.result;
      });
    }

    function fire(data) {
      state.seq = Math.max(state.seq, data.seq);
      takeProperties(data.properties);
      element.dispatchEvent(new CustomEvent(data.name, {detail: data}));
      const global = element.id && window[element.id + '_' + data.name];
      if (typeof global === 'function') global.call(element);
    }

    function takeBlock(block) {
      let name = '', data = '';
      for (const line of block.split('\n')) {
        if (line === '' || line[0] === ':') continue;
        const at = line.indexOf(':');
        const field = at < 0 ? line : line.slice(0, at);
        let value = at < 0 ? '' : line.slice(at + 1);
        if (value[0] === ' ') value = value.slice(1);
        if (field === 'event') name = value;
        else if (field === 'data') data += (data ? '\n' : '') + value;
      }
      if (name === 'lost') console.warn('palvexctl: some events were lost');
      else if (data) fire(JSON.parse(data));
    }

    // The control's events, as they happen; after a break the stream resumes
    // after the last event seen.
    async function stream() {
      while (!state.closed) {
        try {
          const response = await post(sessionPath('events') + '?after=' + state.seq);
          if (response.status === 404) {
            state.closed = true;
            element.dispatchEvent(new CustomEvent('palvexctlclosed'));
            break;
          }
          if (!response.ok || !response.body) throw new Error('HTTP ' + response.status);
          const reader = response.body.getReader();
          const decoder = new TextDecoder();
          let text = '';
          for (;;) {
            const chunk = await reader.read();
            if (chunk.done) break;
            text += decoder.decode(chunk.value, {stream: true}).replace(/\r\n?/g, '\n');
            let end;
            while ((end = text.indexOf('\n\n')) >= 0) {
              takeBlock(text.slice(0, end));
              text = text.slice(end + 2);
            }
          }
        } catch (e) {
          if (state.closed) break;
        }
        if (!state.closed) await new Promise(function (r) { setTimeout(r, 1000); });
      }
    }

    for (const m of MEMBERS) {
      if (m.kind === 'property') {
        Object.defineProperty(element, m.name, {
          configurable: true,
          get: function () { return props[m.name]; },
          set: function (v) {
            props[m.name] = String(v);
            call(m.name, [String(v)]).catch(function (e) { console.error(e); });
          }
        });
      } else {
        element[m.name] = function () { return call(m.name, Array.prototype.slice.call(arguments)); };
      }
    }
    element.attachEvent = function (name, handler) { element.addEventListener(name, function () { handler(); }); };

    // The control's area: an image that fills the element. The element holds
    // it from the start (a hidden, empty one until the first drawing), so that
    // an element that shows its content (an <object>) takes its size before
    // the first drawing. Each drawing is decoded in an image of its own and
    // then takes the shown one's place: the element never shows, and a reader
    // never finds, a picture that is still loading.
    function newArea() {
      const img = document.createElement('img');
      img.className = 'palvexctl-area';
      img.alt = '';
      img.style.cssText = 'display:block;width:100%;height:100%;border:0;margin:0;padding:0';
      return img;
    }
    let area = newArea();
    area.hidden = true;
    element.appendChild(area);
    let areaUrl = null;
    function areaSize() {
      const w = Math.round(element.clientWidth || Number(element.getAttribute('width')) || 240);
      const h = Math.round(element.clientHeight || Number(element.getAttribute('height')) || 180);
      return {width: Math.max(1, Math.min(w, 4096)), height: Math.max(1, Math.min(h, 4096))};
    }
    function draw() {
      return enqueue(async function () {
        const response = await post(sessionPath('draw'), areaSize());
        if (!response.ok) throw new CallError('draw', await answerOf(response));
        const url = URL.createObjectURL(await response.blob());
        const next = newArea();
        next.src = url;
        try {
          await next.decode();
        } catch (e) {
          URL.revokeObjectURL(url);
          throw new CallError('draw', {status: 'undecodable', error: 'the drawing could not be decoded'});
        }
        if (area.parentNode === element) element.replaceChild(next, area);
        else element.appendChild(next);
        area = next;
        if (areaUrl) URL.revokeObjectURL(areaUrl);
        areaUrl = url;
        element.dispatchEvent(new CustomEvent('palvexctldrawn'));
        return area;
      });
    }
    element.palvexctlDraw = draw;
    for (const name of ['OnRegister', 'OnIdentify', 'OnVerify'])
      element.addEventListener(name, function () { draw().catch(function (e) { console.error(e); }); });
    if (window.ResizeObserver) {
      let drawn = null;
      new ResizeObserver(function () {
        const size = areaSize();
        const key = size.width + 'x' + size.height;
        if (drawn !== null && key !== drawn) draw().catch(function (e) { console.error(e); });
        drawn = key;
      }).observe(element);
    }

    // The control's property page (its properties verb).
    element.palvexctlPropertyPage = function () {
      return enqueue(async function () {
        const answer = await answerOf(await post(sessionPath('propertypage')));
        if (answer.status !== 'ok') throw new CallError('propertypage', answer);
        return answer;
      });
    };
    element.palvexctlShowPropertyPage = async function () {
      const page = await element.palvexctlPropertyPage();
      const dialog = document.createElement('dialog');
      dialog.className = 'palvexctl-property-page';
      const form = document.createElement('form');
      form.method = 'dialog';
      const title = document.createElement('h3');
      title.textContent = page.caption;
      form.appendChild(title);
      for (const text of page.texts) {
        const line = document.createElement('p');
        line.textContent = text;
        form.appendChild(line);
      }
      const ok = document.createElement('button');
      ok.textContent = 'OK';
      form.appendChild(ok);
      dialog.appendChild(form);
      dialog.addEventListener('close', function () { dialog.remove(); });
      document.body.appendChild(dialog);
      dialog.showModal();
      return dialog;
    };
    // The captured image as an object URL of a BMP file, or null when there is none.
    element.palvexctlImageUrl = function () {
      return enqueue(async function () {
        const response = await post(sessionPath('image'));
        return response.ok ? URL.createObjectURL(await response.blob()) : null;
      });
    };
    element.palvexctlClose = function () {
      if (state.closed || !state.session) return;
      state.closed = true;
      post(sessionPath('close'), {}, {keepalive: true}).catch(function () {});
    };
    const drawnReady = ready.then(function (e) {
      draw().catch(function (error) { console.error(error); });
      return e;
    });
    element.palvexctlReady = drawnReady;
    window.addEventListener('pagehide', element.palvexctlClose);
    return drawnReady;
  }

  window.PalvexCtl = {attach: attach, members: MEMBERS, events: EVENTS, bridge: BRIDGE, CallError: CallError};

  function attachMarked() {
    for (const element of document.querySelectorAll('[data-palvexctl]')) {
      attach(element).then(function () {
        element.dispatchEvent(new CustomEvent('palvexctlready'));
      }, function (e) {
        console.error('palvexctl:', e);
        element.dispatchEvent(new CustomEvent('palvexctlerror', {detail: e}));
      });
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attachMarked);
  else attachMarked();
})();
