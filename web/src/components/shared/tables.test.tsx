import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { DataTable, isNetworkFailure, resolveMeta } from './DataTable';
import { pageEntries, Pagination, parseJump } from './Pagination';
import { PaginationFooter } from './PageDataView';
import { nextSortDirection } from './SortableTableHeader';

describe('paging views', () => {
  it.each([
    [1, '1 2 3 4 5 ... 10'],
    [4, '1 2 3 4 5 ... 10'],
    [6, '1 ... 5 6 7 ... 10'],
    [7, '1 ... 6 7 8 9 10'],
    [10, '1 ... 6 7 8 9 10'],
  ])('page %d of 10 shows %s', (page, text) => {
    expect(pageEntries(page, 10).join(' ')).toBe(text);
  });

  it('shows every page of 7 and nothing for one page', () => {
    expect(pageEntries(3, 7)).toEqual([1, 2, 3, 4, 5, 6, 7]);
    const { container } = render(<Pagination currentPage={1} totalPages={1} total={3} perPage={10} onPageChange={() => undefined} />);
    expect(container.innerHTML).toBe('');
  });

  it.each([
    ['loading', { isLoading: true, hasItems: true, totalPages: 3 }, false],
    ['without items', { isLoading: false, hasItems: false, totalPages: 3 }, false],
    ['one page', { isLoading: false, hasItems: true, totalPages: 1 }, false],
    ['three pages', { isLoading: false, hasItems: true, totalPages: 3 }, true],
  ])('the footer bar: %s', (_, props, drawn) => {
    const { container } = render(<PaginationFooter {...props} currentPage={1} total={30} perPage={10} onPageChange={() => undefined} />);
    expect(container.innerHTML !== '').toBe(drawn);
    expect(screen.queryByTestId('pagination') !== null).toBe(drawn);
  });

  it('jumps only to pages that exist and keeps the text otherwise', () => {
    const go = vi.fn();
    render(<Pagination currentPage={3} totalPages={10} total={30} perPage={10} onPageChange={go} />);
    expect(screen.getByText('Mostrando 21 a 30 de 30 resultados')).toBeTruthy();
    const field = screen.getByTestId('pagination-jump') as HTMLInputElement;
    for (const bad of ['0', '11']) {
      fireEvent.change(field, { target: { value: bad } });
      fireEvent.keyDown(field, { key: 'Enter' });
      expect(field.value).toBe(bad);
    }
    fireEvent.change(field, { target: { value: '3' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(go).toHaveBeenCalledWith(3);
    expect(field.value).toBe('');
    expect(go).toHaveBeenCalledTimes(1);
    expect(parseJump('2.5', 10)).toBeNull();
  });

  it('sorts ascending first, then toggles', () => {
    expect(nextSortDirection('name', null)).toBe('ASC');
    expect(nextSortDirection('name', { field: 'name', direction: 'ASC' })).toBe('DESC');
    expect(nextSortDirection('name', { field: 'name', direction: 'DESC' })).toBe('ASC');
    expect(nextSortDirection('size', { field: 'name', direction: 'ASC' })).toBe('ASC');
  });

  it('falls back on missing paging members', () => {
    expect(resolveMeta({}, 4)).toEqual({ current: 1, last: 1, total: 4, perPage: 4 });
  });

  it.each([
    [{ message: 'Tempo de conexão esgotado. Verifique sua internet e tente novamente.' }, true],
    [{ message: 'x', code: 'ERR_NETWORK' }, true],
    [{ message: 'Erro no servidor. Tente novamente mais tarde.' }, false],
  ])('network failure %#', (err, network) => {
    expect(isNetworkFailure(err)).toBe(network);
  });

  it('draws the server failure text and the empty state without a footer', () => {
    const cols = [{ key: 'n', label: 'Nome', render: (i: { n: string }) => i.n }];
    const { rerender } = render(
      <DataTable data={[]} columns={cols} keyExtractor={(i) => i.n} error={{ message: 'Erro no servidor. Tente novamente mais tarde.' }} />,
    );
    expect(screen.getByText('Erro ao carregar dados')).toBeTruthy();
    expect(screen.getByText('Erro no servidor. Tente novamente mais tarde.')).toBeTruthy();
    rerender(<DataTable data={[]} columns={cols} keyExtractor={(i) => i.n} pagination={{}} />);
    expect(screen.getByText('Nenhum item encontrado')).toBeTruthy();
    expect(screen.queryByTestId('data-table-footer')).toBeNull();
    rerender(<DataTable data={[{ n: 'a' }, { n: 'b' }]} columns={cols} keyExtractor={(i) => i.n} pagination={{}} />);
    expect(screen.getByText('Página 1 de 1 (2 itens)')).toBeTruthy();
  });
});
