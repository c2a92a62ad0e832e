// Keeps the status page current: fetches /status.json about once a second and puts its figures
// into the page, always as text, never as markup. The page is whole without it; this adds the
// refresh and the sorting of the clients' table by a click on a column's header.
'use strict';

(function () {
    const refreshMs = 1000;
    let latest = null;
    let sortKey = null;
    let sortDescending = false;

    function byId(id) {
        return document.getElementById(id);
    }

    function setText(element, text) {
        if (element && element.textContent !== text) element.textContent = text;
    }

    // As the server writes a cell: nothing without times, times with one decimal.
    function cellText(value, decimal) {
        if (value === null || value === undefined) return '';
        if (typeof value === 'string') return value;
        return decimal ? value.toFixed(1) : String(Math.round(value));
    }

    function columns() {
        return Array.from(document.querySelectorAll('#clients thead th')).map((th) => ({
            key: th.dataset.key,
            decimal: th.dataset.decimal === '1',
            th: th,
        }));
    }

    // Missing figures sort first; numbers by value, texts by their numbers where they have any.
    function compare(a, b) {
        if (a === b) return 0;
        if (a === null || a === undefined) return -1;
        if (b === null || b === undefined) return 1;
        if (typeof a === 'number' && typeof b === 'number') return a - b;
        return String(a).localeCompare(String(b), undefined, { numeric: true });
    }

    function showClients(clients) {
        const cols = columns();
        const rows = clients.rows.slice();
        if (sortKey !== null) {
            const sign = sortDescending ? -1 : 1;
            rows.sort((a, b) => sign * compare(a[sortKey], b[sortKey]));
        }
        const body = document.createElement('tbody');
        if (rows.length === 0) {
            const cell = body.insertRow().insertCell();
            cell.className = 'none';
            cell.colSpan = cols.length;
            cell.textContent = 'No clients yet';
        }
        for (const row of rows) {
            const line = body.insertRow();
            for (const col of cols) {
                const cell = line.insertCell();
                const value = row[col.key];
                if (typeof value !== 'string') cell.className = 'num';
                cell.textContent = cellText(value, col.decimal);
            }
        }
        const table = byId('clients');
        table.replaceChild(body, table.tBodies[0]);
        for (const col of cols) {
            if (col.key === sortKey)
                col.th.setAttribute('aria-sort', sortDescending ? 'descending' : 'ascending');
            else col.th.removeAttribute('aria-sort');
        }
        setText(byId('clients-shown'), clients.shown + ' of ' + clients.total);
    }

    function showNotes(notes) {
        const list = document.createElement('ol');
        list.id = 'notes';
        if (notes.length === 0) {
            const item = document.createElement('li');
            item.className = 'none';
            item.textContent = 'None';
            list.appendChild(item);
        }
        for (const note of notes) {
            const item = document.createElement('li');
            const time = document.createElement('time');
            time.textContent = note.at;
            const line = document.createElement('span');
            line.textContent = note.line;
            item.append(time, ' ', line);
            list.appendChild(item);
        }
        byId('notes').replaceWith(list);
    }

    function showHistory(history) {
        const paths = { 'path-rate': 'transactionsPath', 'path-p50': 'p50Path', 'path-p99': 'p99Path' };
        for (const id in paths) {
            const path = byId(id);
            if (path) path.setAttribute('d', history[paths[id]]);
        }
        setText(byId('chart-top'), history.chartTop);
    }

    function show(status) {
        const gateway = status.gateway;
        const title = gateway.instance === '' ? gateway.device : gateway.instance;
        setText(byId('title'), title);
        document.title = 'Quorvane ' + title;
        for (const fact of status.facts) setText(byId('f-' + fact.key), fact.text);
        for (const counter of status.counters) setText(byId('c-' + counter.name), counter.text);
        showHistory(status.history);
        showClients(status.clients);
        showNotes(status.notes);
        setText(byId('refresh'), 'Figures of ' + status.now + ', updated every second.');
    }

    async function refresh() {
        try {
            const response = await fetch('/status.json', { cache: 'no-store' });
            if (!response.ok) throw new Error(response.status + ' ' + response.statusText);
            latest = await response.json();
            show(latest);
        } catch (error) {
            setText(byId('refresh'), 'The gateway does not answer (' + error.message + '); trying again.');
        } finally {
            setTimeout(refresh, refreshMs);
        }
    }

    function sortBy(key) {
        if (sortKey === key) {
            sortDescending = !sortDescending;
        } else {
            sortKey = key;
            sortDescending = false;
        }
        if (latest) showClients(latest.clients);
    }

    for (const col of columns()) {
        const button = col.th.querySelector('button');
        if (button) button.addEventListener('click', () => sortBy(col.key));
    }
    refresh();
})();
